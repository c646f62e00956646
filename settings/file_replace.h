// Writing settings files so that a failure never leaves a half file and two programs never
// mix their work: the read-modify-replace of a file holds a lock on its folder, the new
// content goes to a temporary file beside it that nobody else can open or take
// (file_temporary.h), and it takes the file's place only when it is complete and the file is
// still the one that was read. Both programs replace their settings files this way.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/file_open.h"
#include "settings/file_temporary.h"
#include "settings/naming.h"

namespace zk {

// How long a program waits for another one's lock on the settings folder, how it says so,
// and how it hears what else there is to tell of the files it works on.
struct LockWait {
    std::chrono::milliseconds announce_after{1000};
    std::chrono::milliseconds give_up_after{30000};
    // Called once, with the path of the settings file, when the wait has lasted
    // announce_after.
    std::function<void(const std::string& path)> announce;
    // When set, no wait goes on beyond it: a program that takes one lock after another
    // waits that long in all.
    std::optional<std::chrono::steady_clock::time_point> give_up_at;
    // Called with a note for the user that is no failure: the file now belongs to the user
    // and the old owner keeps its access through the access list, it had other names that
    // keep the old content, the old content could not be removed, an edit kept by an
    // earlier run stands beside it. The note names the file.
    std::function<void(const std::string& note)> note = {};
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
    // Whether the lock is held (not on a file system without locks).
    bool locked() const { return locked_; }

  private:
    FileDescriptor folder_;
    bool locked_ = false;
};

struct ReplaceOptions {
    // The start of the temporary file's name for the file's own name (a link's target's
    // name); a part that nobody can guess is added to it, and it stands in the same folder.
    std::string (*temporary_for)(std::string_view name) = replacement_path_for;
    // After a failed final exchange the temporary file holds the complete new content: it
    // is kept for the user under a name that no later run removes (kept_edit_name; the error
    // names it) instead of being removed.
    bool keep_temporary_after_failed_rename = false;
};

// One read-modify-replace of a settings file: open() follows the path's links (as
// resolve_settings_path allows them), locks the folder of the file they lead to, removes
// what earlier runs of the user left there (clear_leftovers) and opens the file once there;
// the caller reads it from fd(), starts the replacement, writes the new content and commits.
// The file is replaced only when it is still the file that was opened, unchanged (device,
// inode, size, modification and change time), by an exchange of the names, after which what
// came back is checked (device, inode, size and modification time) and swapped back when it
// is not that file. The new file carries over what the old one had (carry_over in
// file_access.h). Whatever fails, the file keeps its old content and the temporary file goes
// (but see keep_temporary_after_failed_rename). The lock ends with the object.
class SettingsUpdate : public ByteSink {
  public:
    SettingsUpdate() = default;
    ~SettingsUpdate() override = default;
    SettingsUpdate(const SettingsUpdate&) = delete;
    SettingsUpdate& operator=(const SettingsUpdate&) = delete;

    FileResult<> open(const std::string& path, const LockWait& wait = {});
    // The file's own path, once its links are followed.
    std::string target() const { return joined_path(folder_, name_); }
    int fd() const { return file_.get(); }
    int folder_fd() const { return lock_.folder_fd(); }
    const struct stat& status() const { return status_; }
    // The whole file, read from fd() (where it stands), within what may be held.
    FileResult<std::string> read_all();

    // Creates the temporary file, when the user may replace the file (check_replaceable in
    // file_access.h: a file that the user may not write is left alone, as DOS's read-only
    // file).
    FileResult<> start_replacement(const ReplaceOptions& options = {});
    // Buffered; the first failure is kept and reported by commit().
    void write(std::string_view bytes) override;
    // length bytes of the opened file from offset, copied into the new content in the kernel.
    void copy_from_file(std::uint64_t offset, std::uint64_t length) {
        temporary_.copy_from(file_.get(), offset, length);
    }
    // Starts the new content again, and the read of the file from its start.
    FileResult<> rewind();
    // Puts the new content in place. A folder that cannot be synced afterwards is the error
    // of kind `unsynced`: the change is in place.
    FileResult<> commit();

  private:
    FileResult<> finish_and_replace();
    FileResult<> still_as_read();
    FileResult<> swap_in();
    FileResult<> check_what_came_back();
    FileError exchange_failed(int error);
    FileError left_behind(FileError error);
    void tell(const std::string& note) const;

    std::string path_;    // as the caller named it
    std::string name_;    // the file's name in its folder, once links are followed
    std::string folder_;  // that folder's path
    FolderLock lock_;
    FileDescriptor file_;
    struct stat status_ {};
    ReplaceOptions options_;
    std::function<void(const std::string&)> note_;
    std::string owner_note_;
    TemporaryFile temporary_;
};

// Whether a SettingsUpdate could replace the file opened for reading, as start_replacement
// asks it with the same options. For a run that only says what it would do.
FileResult<> may_replace(const OpenedFile& file, const std::string& path,
                         const ReplaceOptions& options = {});

// Whether create_file_with could make the file: the user may make a file in its folder.
FileResult<> may_create(const std::string& path);

// Replaces the content of an existing file as a SettingsUpdate does.
FileResult<> replace_file_content(const std::string& path, std::string_view content,
                                  const ReplaceOptions& options = {}, const LockWait& wait = {});

// Makes a new file with the given content and the permissions a new file gets (0666 less
// the umask), under the lock of its folder; never replaces a file that exists: a file of
// the name, there before or made meanwhile, is the error of kind `exists`. On failure no
// file is left behind and the result says why; a folder that cannot be synced afterwards is
// the error of kind `unsynced`, with the file in place.
FileResult<> create_file_with(const std::string& path, std::string_view content,
                              const LockWait& wait = {});

// The same with the first `length` bytes of the open file `from`, copied in the kernel;
// as_read is asked once they are copied, and its error keeps the file from being made.
FileResult<> create_file_copying(const std::string& path, int from, std::uint64_t length,
                                 const std::function<FileResult<>()>& as_read,
                                 const LockWait& wait = {});

// The notes of the edits kept beside the settings file after failed saves, as a program that
// opens it tells them (LockWait::note).
std::vector<std::string> kept_edit_notes(const std::string& path);

}  // namespace zk
