// Atomic file writing: the new content goes to a fresh temporary file in the
// target's own folder, is written in full, flushed and synced, and only then
// put in place of the target. Whatever fails or interrupts the write (a full
// disk, an error, a kill), the target keeps its old content or stays absent.
//
// The temporary file has no name while it is written (O_TMPFILE): a kill
// leaves nothing behind, and the file gets a name (the target's name +
// ".tmp-XXXXXX", at once renamed over the target) only at the commit. Where
// the file system cannot make nameless files, or where the caller needs a
// name during the write (other processes open the file by name), the
// temporary file is named from the start and holds an advisory lock
// (flock) while its writer lives; after a kill such a file stays until
// RemoveStaleTemporaries clears it. On any reported failure the temporary
// file is removed. Nothing else is ever removed: never the target, never a
// path this writer did not create, never a temporary file whose writer
// still lives.
//
// Targets:
//  - a missing file is created with the permissions of a plain create
//    (0666 minus the umask);
//  - an existing regular file is replaced; the new file keeps its permission
//    bits (and, where allowed, its owner and group). Other hard links to the
//    old file keep the old content;
//  - a symbolic link is followed (through any chain of links) and the file
//    it finally names is replaced or created; the link itself stays;
//  - a folder, device, pipe or socket is refused with "not a regular file"
//    and left untouched (writing to /dev/full or /dev/null is refused).
//
// The target's folder must be writable (the temporary file is made there);
// extended attributes and ACLs of an older file are not carried over.
//
// Error texts are short reasons meant to follow "cannot write PATH: ", for
// example "disk full", "permission denied", "folder not found".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace varnock {

// Writes size bytes to path atomically. Returns 0, or 1 with the reason in
// *error (when error is not null) on any failure.
[[nodiscard]] int WriteFileAtomically(const std::string& path, const void* data, size_t size,
                                      std::string* error = nullptr);
[[nodiscard]] int WriteFileAtomically(const std::string& path, const std::string& bytes,
                                      std::string* error = nullptr);

// A streaming atomic write: Open, any number of Write / WriteAt calls, then
// Commit. Each returns 0, or 1 on failure. An object destroyed (or
// Discard-ed) before Commit removes its temporary file and leaves the target
// as it was. After the first failure every later call fails too, the
// temporary file is already removed, and error() keeps the first reason.
//
// Write appends at the current position; WriteAt writes at an absolute
// offset and does not move it (gaps read as zero bytes). WriteAt may be
// called from several threads at once for disjoint ranges; every other call
// belongs to one thread at a time.
class AtomicFileWriter {
 public:
  AtomicFileWriter() = default;
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  enum class Temporary { kNameless, kNamed };

  // Resolves the target and creates the temporary file (kNameless: without
  // a name where the file system allows; kNamed: with a name from the
  // start, temp_path()). 1 (with error()) when the target is refused or the
  // temporary file cannot be made.
  [[nodiscard]] int Open(const std::string& path, Temporary temporary = Temporary::kNameless);
  // A scratch file in the folder of near_path that never gets a name: made
  // nameless, or named and removed at once. Write, read back, then Discard
  // (Commit refuses it). 1 (with error()) when it cannot be made.
  [[nodiscard]] int OpenScratch(const std::string& near_path);
  [[nodiscard]] int Write(const void* data, size_t size);
  [[nodiscard]] int WriteAt(uint64_t offset, const void* data, size_t size);
  // Reads back bytes already written (for libraries that reread what they
  // wrote); *got is less than size only at the end of the data.
  [[nodiscard]] int ReadAt(uint64_t offset, void* data, size_t size, size_t* got);
  // Current size of the temporary file (0 when not open).
  uint64_t Size() const;
  // Syncs the data, renames the temporary file over the target and syncs the
  // folder. 1 (with error()) when anything failed; the target is then
  // unchanged and the temporary file removed.
  [[nodiscard]] int Commit();
  // Removes the temporary file; the target stays as it was. No-op when
  // nothing is open.
  void Discard();

  bool is_open() const { return fd_ >= 0; }
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // The first failure's reason ("" while all is well).
  std::string error() const;
  // The file that Commit replaces (the path after following symbolic links).
  const std::string& target_path() const { return target_; }
  // The temporary file's name while it has one ("" for a nameless file).
  const std::string& temp_path() const { return temp_; }
  uint64_t position() const { return position_; }

 private:
  // Records the first failure and removes the temporary file; returns 1.
  int Fail(const std::string& reason);
  int FailErrno(int error_number);
  void CloseAndRemoveTemp();

  // Gives the nameless file a temporary name beside the target.
  int NameTemporary();

  int fd_ = -1;
  bool scratch_ = false;
  std::string target_;
  std::string temp_;
  uint64_t position_ = 0;
  std::atomic<bool> failed_{false};
  mutable std::mutex error_mutex_;  // guards error_ (WriteAt may fail on any thread)
  std::string error_;
};

// Removes the temporary files of path's target that writers killed before
// their commit left behind (named ones: the target's name + ".tmp-XXXXXX",
// whose writer no longer holds its lock). Returns their paths.
std::vector<std::string> RemoveStaleTemporaries(const std::string& path);

// The reason text used for an errno value ("disk full" for ENOSPC, ...).
std::string WriteErrorText(int error_number);

}  // namespace varnock
