/*
 * Turns a VolumeInfo into header text for NRRD, MetaImage and TIFF descriptions, and reads such
 * text back. The two header parsers work alike: check the signature, take the head line by line
 * with NextLine, fill a local VolumeInfo, check that the required fields were seen, run
 * CheckGeometry, and only then copy to the caller's info and data offset. The position NextLine
 * has reached when the loop ends is therefore the data offset. The TIFF description parser is
 * lenient instead: it skips lines it cannot use and changes the caller's info directly.
 */
#include "platform/volume_headers.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <set>
#include <vector>

namespace varnock::volume_headers {

namespace {

// Indexed by axis in the same order as spacing, origin and size, for the messages of
// CheckGeometry.
constexpr const char* kAxisNames[3] = {"x", "y", "z"};

// Sets the reason for refusing a header; returns 1.
int Refuse(std::string* reason, const std::string& text) {
  *reason = text;
  return 1;
}

// Strips blanks, tabs and carriage returns at both ends but not '\n', since the callers work on
// single lines. Text of blanks only gives an empty string: begin stops at end, and the second loop
// does not run.
std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t' || text[begin] == '\r')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
    --end;
  return text.substr(begin, end - begin);
}

// Changes only the ASCII letters A to Z, so the result does not depend on the process locale and
// other bytes pass through untouched. Keys and words are compared in this form, while messages
// quote the text as the file has it.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Blanks inside collapsed to one space, lower case: "unsigned  Short" -> "unsigned short".
std::string Normalised(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : Trim(text)) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // The space is held back until another character follows, so a run of blanks of any length
    // gives exactly one.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return Lower(out);
}

// Splits at runs of blanks, so no empty words come out: " 64  64 10" gives three words, and blank
// text gives an empty list. Callers rely on the count to refuse missing or extra values.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  // The last word has no blank after it to push it, so it is added here.
  if (!word.empty()) words.push_back(word);
  return words;
}

// The parsers below return 0, or 1 when the text is not what they read.
int ParseDouble(const std::string& text, double* value) {
  std::string t = Trim(text);
  // std::from_chars does not accept a leading '+', which other writers may use, so it is removed
  // first.
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  if (t.empty()) return 1;
  // from_chars ignores the locale, so '.' is the decimal point everywhere. It also reads "nan" and
  // "inf", so callers must check the range of what they get.
  const auto result = std::from_chars(t.data(), t.data() + t.size(), *value);
  // The whole text must be used up: "1.5mm" stops at 'm' and is refused, and so is "1 2", which is
  // how a list is told from a single number.
  return result.ec == std::errc() && result.ptr == t.data() + t.size() ? 0 : 1;
}

int ParseSize(const std::string& text, int* value) {
  const std::string t = Trim(text);
  // Read as a wider type so that a size above INT_MAX is seen and refused instead of wrapping:
  // 3000000000 fits in v but fails the range check below. A number too long even for long long
  // fails through result.ec.
  long long v = 0;
  const auto result = std::from_chars(t.data(), t.data() + t.size(), v);
  if (result.ec != std::errc() || result.ptr != t.data() + t.size() || v <= 0 || v > INT_MAX)
    return 1;
  *value = static_cast<int>(v);
  return 0;
}

// One line of head starting at *pos, without its line end; false at the end
// of head without a '\n' (the line is then incomplete).
bool NextLine(const std::string& head, size_t* pos, std::string* line) {
  const size_t end = head.find('\n', *pos);
  // Nothing is changed on this path: *pos and *line keep their values, so callers must not treat
  // *line as a new line after false.
  if (end == std::string::npos) return false;
  *line = head.substr(*pos, end - *pos);
  // Drops one carriage return, so CRLF files give the same lines as LF files. Without this the
  // blank line that ends an NRRD header would not compare as empty.
  if (!line->empty() && line->back() == '\r') line->pop_back();
  *pos = end + 1;
  return true;
}

// "(a,b,c)" vectors and "none" words, as NRRD writes them.
int ParseVectors(const std::string& text, std::vector<std::vector<double>>* vectors) {
  size_t i = 0;
  // Each round takes a blank, one whole vector or one "none". For "(1,0,0) none (0,0,2)" the
  // result is {1,0,0}, {}, {0,0,2}: "none" becomes an empty vector, so it still counts as an entry
  // and later axes keep their place.
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '(') {
      const size_t close = text.find(')', i);
      if (close == std::string::npos) return 1;
      std::vector<double> vector;
      std::string part;
      const std::string inside = text.substr(i + 1, close - i - 1);
      size_t start = 0;
      // Runs once per number and leaves after the part without a following comma. For "1,0,2"
      // start is 0, 2 and then 4. Empty parts, as in "()" or "(1,,2)", fail in ParseDouble, so a
      // vector in parentheses is never empty.
      for (;;) {
        const size_t comma = inside.find(',', start);
        double v;
        const std::string number =
            inside.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (ParseDouble(number, &v) != 0) return 1;
        vector.push_back(v);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      vectors->push_back(vector);
      i = close + 1;
    } else if (Lower(text.substr(i, 4)) == "none") {
      vectors->push_back({});
      i += 4;
    } else {
      return 1;
    }
  }
  return 0;
}

// The last check of both header parsers, run once all fields are in, because a zero, negative or
// non-finite number can pass the parsing steps. It sets the reason itself, so callers just return
// 1.
int CheckGeometry(const VolumeInfo& info, std::string* reason) {
  for (int axis = 0; axis < 3; ++axis) {
    // Written as !(x > 0.0) rather than x <= 0.0 because a NaN fails every comparison and must be
    // refused too. Infinity passes the first test and is caught by isfinite.
    if (!(info.spacing[axis] > 0.0) || !std::isfinite(info.spacing[axis])) {
      return Refuse(reason, std::string("the spacing along ") + kAxisNames[axis] +
                                " is not a positive number");
    }
    if (!std::isfinite(info.origin[axis])) {
      return Refuse(
          reason, std::string("the origin along ") + kAxisNames[axis] + " is not a finite number");
    }
  }
  return 0;
}

// The separator differs by format: "," inside an NRRD vector, and " " for MetaImage and TIFF,
// where ParseThreeReals splits at blanks.
std::string ThreeReals(const double values[3], const char* separator) {
  return FormatReal(values[0]) + separator + FormatReal(values[1]) + separator +
         FormatReal(values[2]);
}

// Needs exactly three words. It does not check ranges: zero, negative and non-finite values get
// through, and callers must deal with them.
int ParseThreeReals(const std::string& text, double out[3]) {
  const std::vector<std::string> words = Words(text);
  if (words.size() != 3) return 1;
  double values[3];
  for (int i = 0; i < 3; ++i) {
    if (ParseDouble(words[i], &values[i]) != 0) return 1;
  }
  // Copied only after all three have parsed, so a failure leaves out as it was.
  for (int i = 0; i < 3; ++i) out[i] = values[i];
  return 0;
}

int ParseBool(const std::string& text, bool* value) {
  const std::string t = Lower(Trim(text));
  if (t == "true" || t == "1") {
    *value = true;
    return 0;
  }
  if (t == "false" || t == "0") {
    *value = false;
    return 0;
  }
  return 1;
}

// Keys that may open a MetaImage file, used only by LooksLikeMetaImage. They are in lower case
// because the lookup lowers its text first; an entry with a capital would never match.
// ParseMetaImageHeader handles fewer keys than are listed here, so adding one does not make it
// read.
const std::set<std::string>& MetaImageKeys() {
  static const std::set<std::string> keys = {"comment",
                                             "objecttype",
                                             "objectsubtype",
                                             "transformtype",
                                             "ndims",
                                             "name",
                                             "id",
                                             "parentid",
                                             "compresseddata",
                                             "compresseddatasize",
                                             "binarydata",
                                             "binarydatabyteordermsb",
                                             "elementbyteordermsb",
                                             "color",
                                             "position",
                                             "origin",
                                             "offset",
                                             "orientation",
                                             "rotation",
                                             "transformmatrix",
                                             "centerofrotation",
                                             "anatomicalorientation",
                                             "elementspacing",
                                             "dimsize",
                                             "headersize",
                                             "modality",
                                             "sequenceid",
                                             "elementmin",
                                             "elementmax",
                                             "elementnumberofchannels",
                                             "elementsize",
                                             "elementtype",
                                             "elementdatafile"};
  return keys;
}

}  // namespace

std::string FormatReal(double value) {
  char buffer[64];
  // Without a precision argument to_chars writes the shortest text that reads back to the same
  // double, such as "0.1". The longest such text has 24 characters, so the buffer cannot run out
  // and the error code is not checked.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Writes every field that ParseNrrdHeader requires: type, dimension, sizes, encoding and endian. A
// type other than kInt32 and kFloat32 is written as uint16, so a new voxel type needs its own case
// here and in the parser.
std::string FormatNrrdHeader(const VolumeInfo& info) {
  const char* type = info.type == VoxelType::kInt32     ? "int32"
                     : info.type == VoxelType::kFloat32 ? "float"
                                                        : "uint16";
  std::string h = "NRRD0004\n";
  h += std::string("type: ") + type + "\n";
  h += "dimension: 3\n";
  h += "space: left-posterior-superior\n";
  h += "sizes: " + std::to_string(info.size[0]) + " " + std::to_string(info.size[1]) + " " +
       std::to_string(info.size[2]) + "\n";
  // Spacing goes on the diagonal of the axis vectors, so 0.5, 0.5 and 2 become "(0.5,0,0)
  // (0,0.5,0) (0,0,2)". ParseNrrdHeader gets each one back as the length of its vector.
  h += "space directions: (" + FormatReal(info.spacing[0]) + ",0,0) (0," +
       FormatReal(info.spacing[1]) + ",0) (0,0," + FormatReal(info.spacing[2]) + ")\n";
  h += "kinds: domain domain domain\n";
  h += "endian: little\n";
  h += "encoding: raw\n";
  h += "space origin: (" + ThreeReals(info.origin, ",") + ")\n";
  // This empty line ends the header. Fields must be added above it, as anything after it would be
  // taken as voxel data.
  h += "\n";
  return h;
}

// Has the same type fallback as the NRRD writer: whatever is not kInt32 or kFloat32 becomes
// MET_USHORT. The transform is a fixed identity matrix, since VolumeInfo supplies only spacing and
// origin here.
std::string FormatMetaImageHeader(const VolumeInfo& info) {
  const char* type = info.type == VoxelType::kInt32     ? "MET_INT"
                     : info.type == VoxelType::kFloat32 ? "MET_FLOAT"
                                                        : "MET_USHORT";
  std::string h;
  h += "ObjectType = Image\n";
  h += "NDims = 3\n";
  h += "BinaryData = True\n";
  h += "BinaryDataByteOrderMSB = False\n";
  h += "CompressedData = False\n";
  h += "TransformMatrix = 1 0 0 0 1 0 0 0 1\n";
  h += "Offset = " + ThreeReals(info.origin, " ") + "\n";
  h += "CenterOfRotation = 0 0 0\n";
  h += "AnatomicalOrientation = RAI\n";
  h += "ElementSpacing = " + ThreeReals(info.spacing, " ") + "\n";
  h += "DimSize = " + std::to_string(info.size[0]) + " " + std::to_string(info.size[1]) + " " +
       std::to_string(info.size[2]) + "\n";
  h += std::string("ElementType = ") + type + "\n";
  // Must stay the last line: ParseMetaImageHeader stops here and takes the next byte as the start
  // of the data.
  h += "ElementDataFile = LOCAL\n";
  return h;
}

// The first line has no '=', so ParseTiffDescription skips it. The keys must match the ones that
// function looks for.
std::string FormatTiffDescription(const VolumeInfo& info) {
  return "Varnock volume\nspacing=" + ThreeReals(info.spacing, " ") +
         "\norigin=" + ThreeReals(info.origin, " ") + "\n";
}

bool LooksLikeNrrd(const std::string& head) {
  // Compares only the part before the version digit, which ParseNrrdHeader checks so that it can
  // name an unsupported version. A head shorter than seven bytes simply compares unequal.
  return head.compare(0, 7, "NRRD000") == 0;
}

// MetaImage has no magic number, so the test is whether the first line is "key = value" with a
// known key. The value is not looked at, so a true result does not mean that the header will
// parse.
bool LooksLikeMetaImage(const std::string& head) {
  const size_t end = head.find('\n');
  // If there is no line end, end is npos and substr takes the whole head.
  const std::string first = head.substr(0, end);
  const size_t equals = first.find('=');
  if (equals == std::string::npos) return false;
  return MetaImageKeys().count(Lower(Trim(first.substr(0, equals)))) != 0;
}

int ParseNrrdHeader(const std::string& head, VolumeInfo* info, uint64_t* data_offset,
                    std::string* reason) {
  size_t pos = 0;
  std::string line;
  if (!LooksLikeNrrd(head) || !NextLine(head, &pos, &line))
    return Refuse(reason, "not a NRRD file");
  // The magic line must be exactly "NRRD000" and one digit from 1 to 5. NextLine has already
  // removed a carriage return, so a CRLF file has eight characters here as well.
  if (line.size() != 8 || line[7] < '1' || line[7] > '5') {
    return Refuse(reason,
                  "unsupported NRRD version \"" + line + "\" (NRRD0001 to NRRD0005 are read)");
  }
  // Everything is collected here and copied out at the end, which is what keeps the caller's
  // values unchanged on refusal.
  VolumeInfo result;
  result.format = VolumeFormat::kNrrd;
  bool have_type = false, have_dimension = false, have_sizes = false, have_encoding = false,
       have_endian = false;
  bool have_directions = false;
  // Both sources of spacing are kept apart until the whole header is read, because the two fields
  // can come in either order. An axis that neither gives a value for stays at 1.0.
  double spacings[3] = {1.0, 1.0, 1.0};
  double directions[3] = {1.0, 1.0, 1.0};
  for (;;) {
    // No complete line is left. If the head fills the whole limit, the end may lie beyond it; a
    // shorter head means that the text ran out without a blank line.
    if (!NextLine(head, &pos, &line)) {
      return Refuse(reason, head.size() >= kMaxHeaderBytes
                                ? "the NRRD header is too long"
                                : "the NRRD header has no end (no blank line before the data)");
    }
    if (line.empty()) break;  // the data starts after this blank line
    if (line[0] == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
      return Refuse(reason, "broken NRRD header line \"" + line + "\"");
    if (colon + 1 < line.size() && line[colon + 1] == '=') continue;  // key:=value
    const std::string field = Normalised(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    if (field == "type") {
      // The type is normalised as well as the field name, so "Unsigned   Short" matches. The
      // message below quotes the value as written.
      const std::string type = Normalised(value);
      if (type == "int" || type == "signed int" || type == "int32" || type == "int32_t") {
        result.type = VoxelType::kInt32;
      } else if (type == "float") {
        result.type = VoxelType::kFloat32;
      } else if (type == "ushort" || type == "unsigned short" || type == "unsigned short int" ||
                 type == "uint16" || type == "uint16_t") {
        result.type = VoxelType::kUint16;
      } else {
        return Refuse(reason, "unsupported NRRD element type \"" + value +
                                  "\" (int32, float and uint16 are read)");
      }
      have_type = true;
    } else if (field == "dimension") {
      if (Trim(value) != "3")
        return Refuse(reason,
                      "unsupported NRRD dimension " + value + " (only 3-D volumes are read)");
      have_dimension = true;
    } else if (field == "sizes") {
      const std::vector<std::string> words = Words(value);
      if (words.size() != 3 || ParseSize(words[0], &result.size[0]) != 0 ||
          ParseSize(words[1], &result.size[1]) != 0 || ParseSize(words[2], &result.size[2]) != 0) {
        return Refuse(reason, "bad NRRD sizes \"" + value + "\" (three positive sizes are read)");
      }
      have_sizes = true;
    } else if (field == "encoding") {
      const std::string encoding = Lower(value);
      if (encoding != "raw")
        return Refuse(reason, "unsupported NRRD encoding \"" + value + "\" (only raw is read)");
      have_encoding = true;
    } else if (field == "endian") {
      const std::string endian = Lower(value);
      if (endian == "big")
        return Refuse(reason,
                      "unsupported NRRD byte order: big-endian (only little-endian data is read)");
      if (endian != "little") return Refuse(reason, "bad NRRD endian \"" + value + "\"");
      have_endian = true;
    } else if (field == "data file" || field == "datafile") {
      return Refuse(
          reason,
          "detached NRRD data (\"data file\") is not read; save the volume as one .nrrd file");
    } else if (field == "line skip" || field == "lineskip" || field == "byte skip" ||
               field == "byteskip") {
      // A skip of 0 moves nothing, so it is accepted. Any other value would shift the start of the
      // data away from the offset returned here.
      if (Trim(value) != "0") return Refuse(reason, "NRRD \"" + field + "\" is not read");
    } else if (field == "space directions") {
      std::vector<std::vector<double>> vectors;
      if (ParseVectors(value, &vectors) != 0 || vectors.size() != 3) {
        return Refuse(reason, "bad NRRD space directions \"" + value + "\"");
      }
      for (int axis = 0; axis < 3; ++axis) {
        // The axis then keeps the 1.0 set above.
        if (vectors[axis].empty()) continue;  // "none": no spacing known
        double sum = 0.0;
        // The spacing is the length of the axis vector: (0,3,4) gives sqrt(0 + 9 + 16) = 5. A
        // vector of zeros gives 0, which CheckGeometry refuses.
        for (double v : vectors[axis]) sum += v * v;
        directions[axis] = std::sqrt(sum);
      }
      have_directions = true;
    } else if (field == "spacings") {
      const std::vector<std::string> words = Words(value);
      if (words.size() != 3) return Refuse(reason, "bad NRRD spacings \"" + value + "\"");
      for (int axis = 0; axis < 3; ++axis) {
        double v;
        if (ParseDouble(words[axis], &v) != 0)
          return Refuse(reason, "bad NRRD spacings \"" + value + "\"");
        // NaN stands for an unknown spacing and leaves the axis as it was. The sign is dropped, so
        // -2 is read as 2, while 0 stays 0 and is refused later by CheckGeometry.
        if (!std::isnan(v)) spacings[axis] = std::fabs(v);
      }
    } else if (field == "space origin") {
      std::vector<std::vector<double>> vectors;
      // "none" parses as one empty vector, so the size check is what refuses it here.
      if (ParseVectors(value, &vectors) != 0 || vectors.size() != 1 || vectors[0].size() != 3) {
        return Refuse(reason, "bad NRRD space origin \"" + value + "\" (a 3-D point is read)");
      }
      for (int axis = 0; axis < 3; ++axis) result.origin[axis] = vectors[0][axis];
    }
    // Every other field (space, kinds, centers, units, content, ...) is not needed.
  }
  if (!have_type) return Refuse(reason, "the NRRD header has no type");
  if (!have_dimension) return Refuse(reason, "the NRRD header has no dimension");
  if (!have_sizes) return Refuse(reason, "the NRRD header has no sizes");
  if (!have_encoding) return Refuse(reason, "the NRRD header has no encoding");
  // All types read here have more than one byte per voxel, so the byte order matters and is not
  // guessed.
  if (!have_endian) return Refuse(reason, "the NRRD header has no endian");
  // "space directions" replaces "spacings" for all three axes, even for an axis given as "none".
  for (int axis = 0; axis < 3; ++axis)
    result.spacing[axis] = have_directions ? directions[axis] : spacings[axis];
  if (CheckGeometry(result, reason) != 0) return 1;
  *info = result;
  *data_offset = pos;
  return 0;
}

int ParseMetaImageHeader(const std::string& head, VolumeInfo* info, uint64_t* data_offset,
                         std::string* reason) {
  if (!LooksLikeMetaImage(head)) return Refuse(reason, "not a MetaImage file");
  VolumeInfo result;
  result.format = VolumeFormat::kMetaImage;
  // The first three mark required keys. have_spacing is different: it only records that
  // ElementSpacing was seen, so that a later ElementSize does not replace it.
  bool have_dims = false, have_size = false, have_type = false, have_spacing = false;
  size_t pos = 0;
  std::string line;
  for (;;) {
    if (!NextLine(head, &pos, &line)) {
      return Refuse(reason, head.size() >= kMaxHeaderBytes
                                ? "the MetaImage header is too long"
                                : "the MetaImage header has no ElementDataFile line");
    }
    // Blank lines mean nothing here, unlike in NRRD, where the first one ends the header.
    if (Trim(line).empty()) continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos)
      return Refuse(reason, "broken MetaImage header line \"" + line + "\"");
    const std::string key = Lower(Trim(line.substr(0, equals)));
    const std::string value = Trim(line.substr(equals + 1));
    bool flag = false;
    if (key == "objecttype") {
      if (Lower(value) != "image")
        return Refuse(reason,
                      "unsupported MetaImage object type \"" + value + "\" (only Image is read)");
    } else if (key == "ndims") {
      if (value != "3")
        return Refuse(reason,
                      "unsupported MetaImage NDims " + value + " (only 3-D volumes are read)");
      have_dims = true;
    } else if (key == "dimsize") {
      const std::vector<std::string> words = Words(value);
      if (words.size() != 3 || ParseSize(words[0], &result.size[0]) != 0 ||
          ParseSize(words[1], &result.size[1]) != 0 || ParseSize(words[2], &result.size[2]) != 0) {
        return Refuse(reason,
                      "bad MetaImage DimSize \"" + value + "\" (three positive sizes are read)");
      }
      have_size = true;
    } else if (key == "elementtype") {
      const std::string type = Lower(value);
      if (type == "met_int") {
        result.type = VoxelType::kInt32;
      } else if (type == "met_float") {
        result.type = VoxelType::kFloat32;
      } else if (type == "met_ushort") {
        result.type = VoxelType::kUint16;
      } else {
        return Refuse(reason, "unsupported MetaImage element type " + value +
                                  " (MET_INT, MET_FLOAT and MET_USHORT are read)");
      }
      have_type = true;
    } else if (key == "binarydata") {
      if (ParseBool(value, &flag) != 0)
        return Refuse(reason, "bad MetaImage BinaryData \"" + value + "\"");
      if (!flag)
        return Refuse(
            reason,
            "unsupported MetaImage text data (BinaryData = False; only binary data is read)");
    } else if (key == "binarydatabyteordermsb" || key == "elementbyteordermsb") {
      // Both spellings of the key have the same meaning: true is big-endian and is refused. With
      // neither key present the data is taken as little-endian.
      if (ParseBool(value, &flag) != 0)
        return Refuse(reason, "bad MetaImage byte order \"" + value + "\"");
      if (flag)
        return Refuse(
            reason,
            "unsupported MetaImage byte order: big-endian (only little-endian data is read)");
    } else if (key == "compresseddata") {
      if (ParseBool(value, &flag) != 0)
        return Refuse(reason, "bad MetaImage CompressedData \"" + value + "\"");
      if (flag)
        return Refuse(reason,
                      "unsupported compressed MetaImage data (only uncompressed data is read)");
    } else if (key == "elementnumberofchannels") {
      if (value != "1")
        return Refuse(reason,
                      "unsupported MetaImage with " + value + " channels (only one is read)");
    } else if (key == "headersize") {
      if (value != "0") return Refuse(reason, "MetaImage HeaderSize is not read");
    } else if (key == "elementspacing" || (key == "elementsize" && !have_spacing)) {
      // ElementSize serves only while no ElementSpacing has been read. With ElementSize = 1 1 3
      // and ElementSpacing = 1 1 2 the result is 1 1 2 in either order, because a later
      // ElementSpacing overwrites and a later ElementSize matches no branch.
      if (ParseThreeReals(value, result.spacing) != 0)
        return Refuse(reason, "bad MetaImage " + Trim(line.substr(0, equals)));
      if (key == "elementspacing") have_spacing = true;
    } else if (key == "offset" || key == "position" || key == "origin") {
      // The three keys fill the same field, so the last one in the file wins.
      if (ParseThreeReals(value, result.origin) != 0)
        return Refuse(reason, "bad MetaImage " + Trim(line.substr(0, equals)));
    } else if (key == "elementdatafile") {
      if (Lower(value) != "local") {
        return Refuse(reason, "MetaImage data in another file (ElementDataFile = " + value +
                                  ") is not read; save the volume as one .mha file");
      }
      // Keys after this line are never read, so DimSize, ElementType and the rest must come before
      // it. Keys without a branch above, such as TransformMatrix, are passed over.
      break;  // the data starts on the next line
    }
  }
  if (!have_dims) return Refuse(reason, "the MetaImage header has no NDims");
  if (!have_size) return Refuse(reason, "the MetaImage header has no DimSize");
  if (!have_type) return Refuse(reason, "the MetaImage header has no ElementType");
  if (CheckGeometry(result, reason) != 0) return 1;
  *info = result;
  *data_offset = pos;
  return 0;
}

// Starts from what the caller has already put in *info and changes only what valid lines give. A
// malformed or out-of-range line is ignored, not refused.
bool ParseTiffDescription(const std::string& description, VolumeInfo* info) {
  bool z_spacing = false;
  size_t pos = 0;
  std::string text = description;
  // NextLine returns only lines with an end, so without this a last line such as "spacing=2" would
  // be lost.
  if (text.empty() || text.back() != '\n') text += '\n';
  std::string line;
  while (NextLine(text, &pos, &line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = Lower(Trim(line.substr(0, equals)));
    const std::string value = line.substr(equals + 1);
    double values[3];
    if (key == "spacing") {
      double single;
      // The sum is finite only if none of the values is NaN or infinite, so one call checks all
      // three.
      if (ParseThreeReals(value, values) == 0 && values[0] > 0 && values[1] > 0 && values[2] > 0 &&
          std::isfinite(values[0] + values[1] + values[2])) {
        for (int axis = 0; axis < 3; ++axis) info->spacing[axis] = values[axis];
        z_spacing = true;
      } else if (ParseDouble(value, &single) == 0 && single > 0 && std::isfinite(single)) {
        // Only z is set, so x and y keep the caller's values. Three words never get here as a
        // single number, because ParseDouble refuses text with blanks inside.
        info->spacing[2] = single;
        z_spacing = true;
      }
    } else if (key == "origin") {
      if (ParseThreeReals(value, values) == 0 && std::isfinite(values[0] + values[1] + values[2])) {
        for (int axis = 0; axis < 3; ++axis) info->origin[axis] = values[axis];
      }
    }
  }
  // Stays false when the only spacing lines were unusable, so a caller can tell that z is still
  // its own value.
  return z_spacing;
}

}  // namespace varnock::volume_headers
