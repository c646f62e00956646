// The new file of a replacement or a creation, in a folder that the caller has locked. It
// has no name while it is written where the file system allows it (O_TMPFILE): a program
// that dies meanwhile leaves nothing. It gets a unique name of its own just before it takes
// the settings file's place, and that name goes right after. While a name stands, SIGINT,
// SIGTERM, SIGHUP and SIGQUIT remove it before they take their course, and while the names
// are exchanged they wait until the exchange is over. What a program that died anyway left
// (a power loss, SIGKILL at that moment) is removed by the next one under the folder's lock.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings/file_error.h"
#include "terminal/file_descriptor.h"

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

class TemporaryFile : public ByteSink {
  public:
    TemporaryFile() = default;
    ~TemporaryFile() override;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Makes the file in the folder that folder_fd names (opened for reading), nameless where
    // the file system allows it, otherwise exclusively under a unique name (name_start and a
    // part that nobody can guess), never through a link. folder_path names the folder in
    // messages. On failure nothing is left.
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
    // Writes out the buffer and syncs the file. False (error() says why) when any write or
    // the sync failed.
    bool finish();
    // Gives the nameless file its unique name, right before it takes its place: 0, or why
    // it could not be named.
    int name_it();
    // Links the nameless file under `name` itself, never over a file (EEXIST): 0 or the
    // error. The file is then no temporary file any more.
    int link_as(const std::string& name);
    // Whether its name in the folder still stands for this file.
    bool still_in_place() const;
    // Closes the file (after finish()): 0, or the error of close(2).
    int close();

    int fd() const { return fd_.get(); }
    bool nameless() const { return name_.empty(); }
    const std::string& name() const { return name_; }
    // Its path, or before it has a name the path of the name's start (for messages).
    std::string path() const;
    int error() const { return error_; }
    const struct stat& status() const { return made_; }

    // Its name no longer stands for it (it was exchanged with the settings file) or it is
    // kept for the user: nothing is removed at the end.
    void let_go();
    // Closes it and removes its name if the name still stands for it: 0, or why the name
    // could not be removed.
    int discard();

  private:
    void write_out(std::string_view bytes);
    void take_name(std::string name);

    int folder_fd_ = -1;
    std::string start_;
    std::string folder_path_;
    std::string name_;
    FileDescriptor fd_;
    struct stat made_ {};
    bool registered_ = false;  // its name is in the table of the ending signals
    std::string buffer_;
    int error_ = 0;
};

// While it lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT wait: those that came meanwhile take
// their course (the names of temporary files removed first) when the last one ends. For the
// exchange of the names and what follows it up to the removal of the old file.
class EndingSignalsWait {
  public:
    EndingSignalsWait();
    ~EndingSignalsWait();
    EndingSignalsWait(const EndingSignalsWait&) = delete;
    EndingSignalsWait& operator=(const EndingSignalsWait&) = delete;
};

// Puts a name of the folder in the table of names that the ending signals remove (the old
// file under a temporary name, between the exchange and its removal), and takes it out.
class NameRemovedAtAnEnd {
  public:
    NameRemovedAtAnEnd(int folder_fd, const std::string& name);
    ~NameRemovedAtAnEnd();
    NameRemovedAtAnEnd(const NameRemovedAtAnEnd&) = delete;
    NameRemovedAtAnEnd& operator=(const NameRemovedAtAnEnd&) = delete;

  private:
    int place_ = -1;
};

// Under the lock of the folder (opened for reading): removes the temporary files that the
// user's own programs left there for the settings file `name` (either program's, with or
// without its unguessable part), as none can be in use while the lock is held; anybody
// else's stay and block nothing. Gives the names of the edits kept for the user beside the
// file, which stay.
std::vector<std::string> clear_leftovers(int folder_fd, const std::string& name);

// The names of the edits kept for the user beside the settings file `name` in the folder.
std::vector<std::string> kept_edits_in(int folder_fd, const std::string& name);

}  // namespace zk
