// Writing settings files so that a failure never leaves a half file and two programs never
// mix their work: the read-modify-replace of a file holds a lock on its folder, the new
// content goes to a temporary file of a name nobody else can take, beside the file, and it
// takes the file's place only when it is complete and the file is still the one that was
// read. Both programs replace their settings files this way.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "settings/file_open.h"
#include "settings/naming.h"

namespace zk {

// Where bytes go: a file being written, or a text in memory.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual void write(std::string_view bytes) = 0;
};

class StringSink : public ByteSink {
  public:
    explicit StringSink(std::string& text) : text_(text) {}
    void write(std::string_view bytes) override { text_ += bytes; }

  private:
    std::string& text_;
};

// How long a program waits for another one's lock on the settings folder, and how it says so.
struct LockWait {
    std::chrono::milliseconds announce_after{1000};
    std::chrono::milliseconds give_up_after{30000};
    // Called once, with the path of the settings file, when the wait has lasted
    // announce_after.
    std::function<void(const std::string& path)> announce;
    // When set, no wait goes on beyond it: a program that takes one lock after another
    // waits that long in all.
    std::optional<std::chrono::steady_clock::time_point> give_up_at;
};

// An advisory lock (flock(2)) on a folder, held until the end of its scope. Every program
// that replaces a file in the folder takes it first.
class FolderLock {
  public:
    FolderLock() = default;
    // Opens the folder that folder_fd names (an O_PATH descriptor will do) and locks it,
    // waiting as `wait` says; path names the file it is taken for in the messages. On a file
    // system without locks the folder is opened and not locked.
    FileResult<> lock(int folder_fd, const std::string& path, const LockWait& wait);
    // The same for the folder of that path (its links followed).
    FileResult<> lock(const std::string& folder, const std::string& path, const LockWait& wait);
    int folder_fd() const { return folder_.get(); }

  private:
    FileDescriptor folder_;
};

struct ReplaceOptions {
    // The start of the temporary file's name for the file's own name (a link's target's
    // name); a part that nobody can guess is added to it, and it stands in the same folder.
    std::string (*temporary_for)(std::string_view name) = replacement_path_for;
    // After a failed final rename the temporary file holds the complete new content; keep it
    // for the user (the error names it) instead of removing it.
    bool keep_temporary_after_failed_rename = false;
    // Called once the checks before the replacement have passed, right before the new file
    // takes the old one's place: whatever happens there is still caught by the check of what
    // was swapped out.
    std::function<void()> before_swap;
};

// A new file of a name that nobody else has made or can take (the given start and a part
// nobody can guess), in a folder that the caller has locked, written through a buffer. It is
// removed again at the end of its scope unless it was kept.
class TemporaryFile : public ByteSink {
  public:
    TemporaryFile() = default;
    ~TemporaryFile() override;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Creates the file exclusively, never through a link, in the folder whose path is
    // folder_path (for messages).
    FileResult<> create(int folder_fd, const std::string& name_start,
                        const std::string& folder_path, mode_t mode);
    // Buffered; the first failure is kept and reported by finish().
    void write(std::string_view bytes) override;
    // length bytes of the file `from` at offset, copied in the kernel (copy_file_range(2);
    // read and written where the file systems cannot), behind what was written; failures
    // as for write().
    void copy_from(int from, std::uint64_t offset, std::uint64_t length);
    // Empties the file to be written anew from its start.
    bool rewind();
    // Writes out the buffer, syncs and closes the file. False (error() says why) when any
    // write, the sync or the close failed.
    bool finish();
    // Whether the name in the folder still stands for this file.
    bool still_in_place() const;
    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    int error() const { return error_; }
    void keep() { kept_ = true; }
    // Removes it now (unless kept).
    void discard();

  private:
    void write_out(std::string_view bytes);

    int folder_fd_ = -1;
    std::string name_;
    std::string path_;
    FileDescriptor fd_;
    struct stat made_ {};
    bool created_ = false;
    bool kept_ = false;
    std::string buffer_;
    int error_ = 0;
};

// Removes the file `name` from the locked folder when it is the user's own leftover (a file
// or link that belongs to the user), as an earlier run that ended early may leave its
// temporary file; anybody else's file of the name stays, and blocks nothing.
void remove_own_leftover(int folder_fd, const std::string& name);

// One read-modify-replace of a settings file: open() follows the path's links (as
// resolve_settings_path allows them), locks the folder of the file they lead to and opens
// the file once there; the caller reads it from fd(), starts the replacement, writes the new
// content and commits. The file is replaced only when it is still the file that was opened,
// unchanged. The new file carries over what the old one had: its permission bits without
// set-uid and set-gid, its owner and group as far as the user may set them, its access list
// and its extended attributes. Whatever fails, the file keeps its old content and the
// temporary file goes (but see keep_temporary_after_failed_rename). The lock ends with the
// object.
class SettingsUpdate : public ByteSink {
  public:
    SettingsUpdate() = default;
    ~SettingsUpdate() override = default;
    SettingsUpdate(const SettingsUpdate&) = delete;
    SettingsUpdate& operator=(const SettingsUpdate&) = delete;

    FileResult<> open(const std::string& path, const LockWait& wait = {});
    int fd() const { return file_.get(); }
    int folder_fd() const { return lock_.folder_fd(); }
    const struct stat& status() const { return status_; }
    // The whole file, read from fd() (where it stands), within what may be held.
    FileResult<std::string> read_all();

    // Creates the temporary file. A file that the user may not write, as the kernel answers
    // it (its access list included; DOS's read-only file), is left alone; root is held to the
    // owner's write bit.
    FileResult<> start_replacement(const ReplaceOptions& options = {});
    // Buffered; the first failure is kept and reported by commit().
    void write(std::string_view bytes) override;
    // length bytes of the opened file from offset, copied into the new content in the kernel.
    void copy_from_file(std::uint64_t offset, std::uint64_t length) {
        temporary_.copy_from(file_.get(), offset, length);
    }
    // Starts the new content again, and the read of the file from its start.
    FileResult<> rewind();
    FileResult<> commit();

  private:
    FileResult<> finish_and_replace();
    FileResult<> swap_in();
    std::string kept_temporary_path();

    std::string path_;    // as the caller named it
    std::string name_;    // the file's name in its folder, once links are followed
    std::string folder_;  // that folder's path
    FolderLock lock_;
    FileDescriptor file_;
    struct stat status_ {};
    ReplaceOptions options_;
    TemporaryFile temporary_;
};

// Whether a SettingsUpdate could replace the file opened for reading: the user may write it
// (as start_replacement asks it) and make a file in its folder. For a run that only says
// what it would do.
FileResult<> may_replace(const OpenedFile& file, const std::string& path);

// Whether create_file_with could make the file: the user may make a file in its folder.
FileResult<> may_create(const std::string& path);

// Replaces the content of an existing file as a SettingsUpdate does.
FileResult<> replace_file_content(const std::string& path, std::string_view content,
                                  const ReplaceOptions& options = {}, const LockWait& wait = {});

// Makes a new file with the given content and the permissions a new file gets (0666 less
// the umask), under the lock of its folder; never replaces a file that exists: a file of
// the name, there before or made meanwhile, is the error of kind `exists`. On failure no
// file is left behind and the result says why.
FileResult<> create_file_with(const std::string& path, std::string_view content,
                              const LockWait& wait = {});

}  // namespace zk
