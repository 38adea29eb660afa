/*
 * Checks that writing a file either replaces its target whole or leaves the older content in
 * place, without stray temporary files. A typical test makes a scratch folder, drives a writer
 * through Open, Write or WriteAt, then Commit or Discard (or makes the one-call write), and
 * inspects the result from outside by content, mode and directory listing. Tests that need a file
 * size limit or a private mount do so in a child process, which returns its findings as one string
 * joined with '|' for the parent to compare. Another forks a writer and kills it mid-way.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/bmp.h"
#include "platform/files.h"
#include "platform/raw_file.h"
#include "tests/platform/child_test_util.h"
#include "tests/platform/platform_test_util.h"

namespace varnock {
namespace {

using platform_test::RunInChild;
using platform_test::ScratchFolder;
using platform_test::Slurp;

// Names in folder that look like our temporary files.
std::vector<std::string> TempFiles(const std::string& folder) {
  // The search takes ".tmp-" anywhere in a name and does not descend into subfolders, so a test
  // that writes into a subfolder has to ask for that folder too. The iteration order is
  // unspecified; the callers that compare whole lists expect at most one name.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Gives the whole st_mode, file type bits included: mask with 07777 to compare permissions, use
// S_ISREG for the type. stat follows symbolic links, so a link yields the mode of the file it
// names.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Sets the umask for one test and puts the old one back.
class UmaskScope {
 public:
  // umask returns the mask it replaces, so one call both sets and saves. The mask belongs to the
  // whole process; without the restore in the destructor, later tests would create files with the
  // wrong permissions.
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// A plain create asks for 0666, and the umask 027 takes away group write and everything for
// others: 0666 & ~027 = 0640. A temporary file made with the private mode 0600 and left that way
// would fail here.
TEST(AtomicFileTest, NewFileGetsThePermissionsOfAPlainCreate) {
  ScratchFolder dir;
  UmaskScope mask(027);
  const std::string path = dir.File("setup.ini");
  std::string error = "untouched";
  ASSERT_EQ(WriteFileAtomically(path, std::string("[PATH]\npath=scan\n"), &error), 0);
  EXPECT_EQ(error, "untouched");  // only failures write the reason
  EXPECT_EQ(Slurp(path), "[PATH]\npath=scan\n");
  EXPECT_EQ(ModeOf(path) & 07777, 0640u);
  EXPECT_TRUE(TempFiles(dir.path()).empty());
}

TEST(AtomicFileTest, ReplacingAnOlderFileKeepsItsPermissions) {
  ScratchFolder dir;
  // The older content is longer than the new one on purpose: overwriting in place without
  // truncating would leave its tail behind "new".
  const std::string path = dir.Put("volume.raw", "older content, longer than the new one");
  // 0604 is not what a create under a common umask gives (022 would give 0644), so finding it
  // afterwards shows that the mode came from the older file.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  ASSERT_EQ(WriteFileAtomically(path, std::string("new")), 0);
  EXPECT_EQ(Slurp(path), "new");
  EXPECT_EQ(ModeOf(path) & 07777, 0604u);
  EXPECT_TRUE(S_ISREG(ModeOf(path)));
  EXPECT_TRUE(TempFiles(dir.path()).empty());
}

TEST(AtomicFileTest, StreamingWriterAppendsWritesAtOffsetsAndReadsBack) {
  ScratchFolder dir;
  const std::string path = dir.File("out.bin");
  AtomicFileWriter writer;
  ASSERT_EQ(writer.Open(path), 0);
  EXPECT_TRUE(writer.is_open());
  EXPECT_EQ(writer.target_path(), path);
  EXPECT_EQ(writer.temp_path(), "");
  EXPECT_TRUE(TempFiles(dir.path()).empty()) << "the temporary file has no name before Commit";
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing appears at the target before Commit";

  // Write keeps its own append position, which WriteAt does not move. "head" fills bytes 0 to 3,
  // "tail" bytes 10 to 13, and "er" then goes to bytes 4 and 5. So position is 6 while the size is
  // 14, and bytes 6 to 9 are the gap.
  ASSERT_EQ(writer.Write("head", 4), 0);
  ASSERT_EQ(writer.WriteAt(10, "tail", 4), 0);  // leaves a gap of zero bytes
  ASSERT_EQ(writer.Write("er", 2), 0);          // Write continues after its own data
  EXPECT_EQ(writer.position(), 6u);
  EXPECT_EQ(writer.Size(), 14u);
  char back[14];
  size_t got = 0;
  ASSERT_EQ(writer.ReadAt(0, back, sizeof back, &got), 0);
  EXPECT_EQ(got, 14u);
  // The length 14 must be given, since a string built from the bare literal would end at the first
  // zero byte.
  EXPECT_EQ(std::string(back, 14), std::string("header\0\0\0\0tail", 14));
  ASSERT_EQ(writer.ReadAt(12, back, sizeof back, &got), 0);
  EXPECT_EQ(got, 2u) << "a read past the end stops at the end";

  ASSERT_EQ(writer.Commit(), 0) << writer.error();
  EXPECT_FALSE(writer.is_open());
  EXPECT_EQ(Slurp(path), std::string("header\0\0\0\0tail", 14));
  EXPECT_TRUE(TempFiles(dir.path()).empty());
}

TEST(AtomicFileTest, AWriterWithoutCommitLeavesTheOlderFileAndNoTemporaryFile) {
  ScratchFolder dir;
  const std::string path = dir.Put("setup.ini", "old");
  using Temporary = AtomicFileWriter::Temporary;
  // Both kinds of temporary file must vanish with the writer: the nameless one, which no listing
  // shows, and the named one, which the destructor has to remove.
  for (const Temporary temporary : {Temporary::kNameless, Temporary::kNamed}) {
    {
      AtomicFileWriter writer;
      ASSERT_EQ(writer.Open(path, temporary), 0);
      ASSERT_EQ(writer.Write("new new new", 11), 0);
      const bool named = temporary == Temporary::kNamed;
      EXPECT_EQ(TempFiles(dir.path()).size(), named ? 1u : 0u);
      // rfind with start position 0 can match only at the beginning, so this is a starts-with
      // test: a named temporary lies beside its target, as the target's path followed by ".tmp-"
      // and more.
      EXPECT_EQ(writer.temp_path().rfind(named ? path + ".tmp-" : "", 0), 0u);
    }  // destroyed without Commit
    EXPECT_EQ(Slurp(path), "old");
    EXPECT_TRUE(TempFiles(dir.path()).empty());
  }

  AtomicFileWriter writer;
  ASSERT_EQ(writer.Open(path), 0);
  ASSERT_EQ(writer.Write("x", 1), 0);
  writer.Discard();
  EXPECT_EQ(Slurp(path), "old");
  EXPECT_TRUE(TempFiles(dir.path()).empty());
  EXPECT_NE(writer.Commit(), 0) << "nothing left to commit";
  EXPECT_EQ(writer.error(), "not open");
}

// Renaming a new file over a device or pipe would replace the node itself with a regular file, and
// opening a pipe for writing can block until a reader comes. The writer therefore has to refuse by
// file type and leave the node as it was.
TEST(AtomicFileTest, TargetsThatAreNotRegularFilesAreRefusedAndLeftAlone) {
  ScratchFolder dir;
  const std::string folder = dir.MakeFolder("a folder");
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link_to_device = dir.File("to_full");
  ASSERT_EQ(::symlink("/dev/full", link_to_device.c_str()), 0);

  struct Case {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {folder, "is a folder"},
      {fifo, "not a regular file"},
      {"/dev/full", "not a regular file"},
      {"/dev/null", "not a regular file"},
      {link_to_device, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat before;
    // lstat looks at the link itself rather than at the device behind it, so a link replaced by a
    // regular file would show up in the comparison below.
    ASSERT_EQ(::lstat(c.path.c_str(), &before), 0);
    std::string error;
    EXPECT_NE(WriteFileAtomically(c.path, std::string("data"), &error), 0);
    EXPECT_EQ(error, c.reason);
    struct stat after;
    ASSERT_EQ(::lstat(c.path.c_str(), &after), 0) << "the node must still exist";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
  }
  EXPECT_TRUE(TempFiles(dir.path()).empty());
  // A temporary file goes beside its target, so for the device cases a leftover would be in /dev
  // and not in the scratch folder.
  EXPECT_TRUE(TempFiles("/dev").empty());
}

TEST(AtomicFileTest, SymbolicLinksAreFollowedAndKept) {
  ScratchFolder dir;
  const std::string data_folder = dir.MakeFolder("data");
  const std::string real = dir.Put("data/volume.raw", "old");
  // A relative link to a relative link to the file.
  ASSERT_EQ(::symlink("data/volume.raw", dir.File("inner").c_str()), 0);
  // Relative links resolve against the folder that holds the link, not the working directory:
  // outer leads to inner, and inner to data/volume.raw.
  ASSERT_EQ(::symlink("inner", dir.File("outer").c_str()), 0);
  AtomicFileWriter writer;
  ASSERT_EQ(writer.Open(dir.File("outer")), 0);
  // The target is the file at the end of the chain, not the path given to Open. Replacing at the
  // given path would turn the link "outer" into a regular file and leave data/volume.raw old.
  EXPECT_EQ(writer.target_path(), dir.path() + "/data/volume.raw");
  ASSERT_EQ(writer.Write("new", 3), 0);
  ASSERT_EQ(writer.Commit(), 0);
  EXPECT_EQ(Slurp(real), "new");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("outer")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("inner")));
  EXPECT_EQ(Slurp(dir.File("outer")), "new");

  // A dangling link: the file it names is created, the link stays.
  ASSERT_EQ(::symlink("data/created.raw", dir.File("dangling").c_str()), 0);
  ASSERT_EQ(WriteFileAtomically(dir.File("dangling"), std::string("made")), 0);
  EXPECT_EQ(Slurp(data_folder + "/created.raw"), "made");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("dangling")));
  EXPECT_TRUE(TempFiles(dir.path()).empty());
  EXPECT_TRUE(TempFiles(data_folder).empty());
}

TEST(AtomicFileTest, BadPathsAreRefusedWithAReason) {
  ScratchFolder dir;
  // symlink does not require its target to exist, so the first half of the loop can be made before
  // the second.
  ASSERT_EQ(::symlink("loop_b", dir.File("loop_a").c_str()), 0);
  ASSERT_EQ(::symlink("loop_a", dir.File("loop_b").c_str()), 0);
  dir.Put("plain_file", "x");
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {dir.File("no_such_folder/out.raw"), "folder not found"},
      {dir.File("plain_file/out.raw"), "a part of the path is not a folder"},
      {dir.File("loop_a"), "too many levels of symbolic links"},
      {dir.File("ends_in_slash/"), "no file name (the path ends in '/')"},
      {"", "no file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_NE(WriteFileAtomically(c.path, std::string("data"), &error), 0);
    EXPECT_EQ(error, c.reason);
  }
  EXPECT_EQ(Slurp(dir.File("plain_file")), "x");
}

TEST(AtomicFileTest, AVeryLongFileNameStillGetsATemporaryFileBesideIt) {
  ScratchFolder dir;
  // Appending even the bare ".tmp-" would make 259 bytes, so a temporary name cannot simply be the
  // target's name with a suffix.
  const std::string path = dir.File(std::string(250, 'n') + ".raw");  // 254 bytes, the limit is 255
  ASSERT_EQ(WriteFileAtomically(path, std::string("long")), 0);
  EXPECT_EQ(Slurp(path), "long");
  EXPECT_TRUE(TempFiles(dir.path()).empty());
}

// A file size limit makes every write past it fail (EFBIG), like a full disk
// at a chosen point, without privileges. Run in a child so that the limit
// stays there.
TEST(AtomicFileTest, AnInjectedWriteFailureKeepsTheOlderFileAndRemovesTheTemporaryFile) {
  ScratchFolder dir;
  const std::string path = dir.Put("volume.raw", "older volume");
  const std::string outcome = RunInChild([&]() -> std::string {
    // By default SIGXFSZ ends the process at the first write past the limit. Ignored, it lets the
    // write return EFBIG, which is the failure wanted here.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit;
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit is lowered, which needs no privilege. The limit applies to each file,
    // not to the sum of what is written.
    limit.rlim_cur = 16384;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    std::string result;

    std::string error;
    const int whole = WriteFileAtomically(path, std::string(100000, 'n'), &error);
    result += (whole == 0 ? "written" : error) + "|" + Slurp(path) + "|" +
              std::to_string(TempFiles(dir.path()).size());

    AtomicFileWriter writer;
    if (writer.Open(path) != 0) return "cannot open: " + writer.error();
    const std::string chunk(4096, 's');
    // 16384 / 4096 = 4 chunks fit and the fifth write fails. The bound of 100 ends the loop should
    // the limit not take effect.
    int chunks = 0;
    while (chunks < 100 && writer.Write(chunk.data(), chunk.size()) == 0) ++chunks;
    // The temporary file is gone at the first failure, before Discard.
    result += "|" + std::to_string(chunks) + "|" + writer.error() + "|" +
              std::to_string(TempFiles(dir.path()).size());
    // A failure sticks: after it the writer refuses further writes, and Commit fails with the
    // first reason instead of putting a truncated file at the target.
    result += std::string("|") +
              (writer.Write("x", 1) == 0 ? "later write accepted" : "later write refused");
    result += std::string("|") + (writer.Commit() == 0 ? "committed" : writer.error());
    result += "|" + Slurp(path);
    return result;
  });
  // The fields in order: reason, target content and temporary file count after the one-call write;
  // then for the streaming writer the chunks written, reason, temporary file count, later write,
  // result of Commit and target content.
  EXPECT_EQ(outcome,
            "file too large|older volume|0|4|file too large|0|later write refused|file too "
            "large|older volume");
}

// A real full disk: a tmpfs of 64 KiB in a private mount namespace of a child
// (needs root or CAP_SYS_ADMIN; skipped otherwise).
TEST(AtomicFileTest, AFullDiskKeepsTheOlderFile) {
  ScratchFolder dir;
  const std::string mount_point = dir.MakeFolder("small");
  const std::string outcome = RunInChild([&]() -> std::string {
    // The child cannot skip the test for its parent, so it returns a text starting with "skip:"
    // that the parent turns into GTEST_SKIP.
    if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare: ") + std::strerror(errno);
    // Where mounts are shared, a new mount would propagate back to the parent's namespace. Marking
    // the whole tree private first keeps the tmpfs inside the child, and it goes away when the
    // child ends.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("skip: private mounts: ") + std::strerror(errno);
    }
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
      return std::string("skip: mount tmpfs: ") + std::strerror(errno);
    }
    const std::string path = mount_point + "/setup.ini";
    if (WriteFileAtomically(path, std::string(8192, 'o')) != 0)
      return "cannot write the older file";
    std::string error;
    // 1 MiB cannot fit into 64 KiB, while the older file of 8 KiB did. The content is checked here
    // in the child because the parent does not see this tmpfs.
    const int big = WriteFileAtomically(path, std::string(1 << 20, 'n'), &error);
    const bool intact = Slurp(path) == std::string(8192, 'o');
    std::string result = (big == 0 ? std::string("written") : error) + "|" +
                         (intact ? "intact" : "spoilt") + "|" +
                         std::to_string(TempFiles(mount_point).size());
    // The space is free again: a small write still succeeds.
    result += std::string("|") +
              (WriteFileAtomically(path, std::string("small")) == 0 ? Slurp(path) : "failed");
    return result;
  });
  if (outcome.rfind("skip:", 0) == 0) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "disk full|intact|0|small");
}

// A writer killed mid-way, with a nameless temporary file (nothing remains)
// and with a named one (its file remains until RemoveStaleTemporaries, which
// leaves a living writer's file alone).
TEST(AtomicFileTest, AWriterKilledMidWayLeavesTheOlderFileAndNoTemporaryFileForLong) {
  using Temporary = AtomicFileWriter::Temporary;
  for (const Temporary temporary : {Temporary::kNameless, Temporary::kNamed}) {
    const bool named = temporary == Temporary::kNamed;
    SCOPED_TRACE(named ? "named" : "nameless");
    ScratchFolder dir;
    const std::string path = dir.Put("volume.raw", "older volume");
    // Over "ready" the child tells the parent that its chunk is written. Nothing is ever sent over
    // "hold"; the child only blocks on reading it.
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      // The child leaves through _exit, with a different code for each step, so that neither
      // destructors nor the copied test framework run in it.
      AtomicFileWriter writer;
      if (writer.Open(path, temporary) != 0) ::_exit(1);
      const std::string chunk(65536, 'n');
      if (writer.Write(chunk.data(), chunk.size()) != 0) ::_exit(2);
      if (::write(ready[1], "w", 1) != 1) ::_exit(3);
      char byte;
      // The read blocks as long as the parent holds the write end of "hold". Should the parent die
      // first, the read returns 0 and the child ends by itself instead of lingering, which works
      // because the child closed its own copy of that end.
      while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
      }  // waits here, mid-way through its write, until it is killed
      ::_exit(4);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    // The parent has closed its copy of the write end, so a child that exits early gives end of
    // file (n = 0) and the assertion below fails instead of the read hanging.
    char byte = 0;
    ssize_t n;
    while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    ASSERT_EQ(n, 1) << "the child did not start writing";
    const std::vector<std::string> during = TempFiles(dir.path());
    ASSERT_EQ(during.size(), named ? 1u : 0u);
    if (named) {
      EXPECT_EQ(std::filesystem::file_size(dir.File(during[0])), 65536u);
      EXPECT_TRUE(RemoveStaleTemporaries(path).empty()) << "its writer still lives";
    }
    // SIGKILL cannot be caught, so no destructor tidies up. The kernel frees a nameless file once
    // its last descriptor closes, but a named one keeps its directory entry.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The child must be reaped before the checks below: only then is it certainly gone and its
    // descriptors closed, so that its temporary file counts as stale.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    ::close(hold[1]);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    EXPECT_EQ(Slurp(path), "older volume");
    EXPECT_EQ(TempFiles(dir.path()), during) << "at most the killed writer's named file remains";

    // A later write succeeds and leaves the stranger's temporary file alone;
    // clearing the stale temporaries of the same target removes it.
    ASSERT_EQ(WriteFileAtomically(path, std::string("newer volume")), 0);
    EXPECT_EQ(Slurp(path), "newer volume");
    EXPECT_EQ(TempFiles(dir.path()), during);
    // This name contains ".tmp-" as well but belongs to the target other.raw, so clearing the
    // temporaries of volume.raw must pass it by.
    const std::string other = dir.Put("other.raw.tmp-abcdef", "another target's");
    const std::vector<std::string> removed = RemoveStaleTemporaries(path);
    EXPECT_EQ(removed.size(), during.size());
    // The removed files are reported with their full paths, while TempFiles gives bare names;
    // hence the folder is put in front.
    if (named && !removed.empty()) EXPECT_EQ(removed[0], dir.File(during[0]));
    EXPECT_EQ(TempFiles(dir.path()), std::vector<std::string>{"other.raw.tmp-abcdef"});
    EXPECT_EQ(Slurp(other), "another target's");
  }
}

TEST(AtomicFileTest, AScratchFileNeverHasAName) {
  ScratchFolder dir;
  const std::string near = dir.File("volume.nrrd.sums");
  AtomicFileWriter scratch;
  ASSERT_EQ(scratch.OpenScratch(near), 0) << scratch.error();
  ASSERT_EQ(scratch.WriteAt(100, "sums", 4), 0);
  char back[4];
  size_t got = 0;
  ASSERT_EQ(scratch.ReadAt(100, back, 4, &got), 0);
  EXPECT_EQ(std::string(back, got), "sums");
  // An empty folder is a stronger check than TempFiles, which would miss a file without ".tmp-" in
  // its name, such as one created at the path given to OpenScratch.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // A scratch file has no target to replace, so Commit has to fail; Discard is the way to end it.
  EXPECT_NE(scratch.Commit(), 0);
  scratch.Discard();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(AtomicFileTest, WriteErrorTextsNameTheCommonCauses) {
  EXPECT_EQ(WriteErrorText(ENOSPC), "disk full");
  EXPECT_EQ(WriteErrorText(EDQUOT), "disk quota exceeded");
  EXPECT_EQ(WriteErrorText(EACCES), "permission denied");
  EXPECT_EQ(WriteErrorText(EROFS), "read-only file system");
  // An error number without a wording checked above must still give some text, so that a failure
  // is not reported without a reason.
  EXPECT_FALSE(WriteErrorText(EBADF).empty());
}

// Every writer of the program's files goes through the atomic writer: a write
// that fails part-way (a file size limit standing in for a full disk) keeps
// the older file and leaves no temporary file, and a device given as the
// target is refused and left in place.
TEST(AtomicFileTest, EveryWriterKeepsTheOlderFileWhenTheWriteFails) {
  // Each case has to exceed the 16384 byte limit to fail part-way. These 90000 bytes serve both
  // pictures: 300 x 300 at one byte per pixel, and 100 x 300 at three. The int32 volume takes
  // 1048576 bytes, the int16 images 200000 and the text 70000.
  const std::vector<uint8_t> grey(300 * 300, 7);
  const std::vector<int32_t> volume(64 * 64 * 64, 5);
  const std::vector<int16_t> images(100000, 3);
  uint32_t palette[256];
  // The multiplication copies i into the three low bytes, which makes a grey palette: 0x80 becomes
  // 0x808080.
  for (uint32_t i = 0; i < 256; ++i) palette[i] = i * 0x010101u;
  struct Case {
    const char* name;
    std::function<int(const std::string&)> write;
  };
  const Case cases[] = {
      {"8-bit picture",
       [&](const std::string& p) { return WriteBmp8(p, 300, 300, grey.data(), palette); }},
      {"24-bit picture",
       [&](const std::string& p) { return WriteBmp24(p, 100, 300, grey.data()); }},
      {"int32 volume",
       [&](const std::string& p) { return WriteRawInt32(p, volume.data(), volume.size()); }},
      {"int16 images",
       [&](const std::string& p) { return WriteRawInt16(p, images.data(), images.size()); }},
      {"setup or config text",
       [&](const std::string& p) { return WriteWholeFile(p, std::string(70000, 'k')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder dir;
    const std::string path = dir.Put("older", "older content");
    // The signal setting and the limit hold for a whole process. Kept in the child, they leave the
    // parent free to repeat the same write without a limit below.
    const std::string outcome = RunInChild([&]() -> std::string {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit;
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = 16384;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
      const int failed = c.write(path);
      return std::to_string(failed) + "|" + Slurp(path) + "|" +
             std::to_string(TempFiles(dir.path()).size());
    });
    EXPECT_EQ(outcome, "1|older content|0");
    // Without the limit the same write replaces the older file.
    EXPECT_EQ(c.write(path), 0);
    // Inequality is enough for all the cases, whose outputs differ; that the write reported
    // success is checked just before.
    EXPECT_NE(Slurp(path), "older content");
    EXPECT_TRUE(TempFiles(dir.path()).empty());

    // If the device had been replaced by a regular file, the write could still have seemed to
    // work, so the type and device number are compared along with the returned 1.
    struct stat before {};
    ASSERT_EQ(::stat("/dev/null", &before), 0);
    EXPECT_EQ(c.write("/dev/null"), 1);
    struct stat after {};
    ASSERT_EQ(::stat("/dev/null", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_rdev, before.st_rdev);
  }
}

}  // namespace
}  // namespace varnock
