#include "settings/file_bytes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "testing/scratch_files.h"

namespace zk {
namespace {

class FileBytesTest : public ::testing::Test {
  protected:
    // A file of four pages, each filled with its own letter.
    std::string make_file() {
        page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        for (char letter : {'a', 'b', 'c', 'd'})
            content.append(page, letter);
        write_file(path, content);
        return path;
    }

    ScratchDirectory scratch{"file_bytes"};
    std::string path = (scratch.path() / "ZK.DEF").string();
    std::string content;
    std::size_t page = 0;
};

TEST_F(FileBytesTest, AFileCutShortWhileMappedReadsAsZerosAndSaysSo) {
    auto bytes = read_settings_bytes(make_file());
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(bytes->mapped());
    EXPECT_EQ(bytes->view(), content);
    EXPECT_FALSE(bytes->cut_short());

    // Another program cuts the file to its first page and a half.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(page + page / 2)), 0);
    const std::string_view view = bytes->view();
    EXPECT_EQ(view[0], 'a');
    EXPECT_EQ(view[3 * page], '\0');  // a page that went away: SIGBUS, turned into zeros
    EXPECT_EQ(view[page + page / 2], '\0');
    EXPECT_TRUE(bytes->cut_short());
    EXPECT_EQ(bytes->state(), FileBytes::State::cut_short);
    EXPECT_EQ(changed_while_read(bytes->state(), path).message(),
              "Can't open " + path + ": cut short while it was read");
}

// As cp makes a release update: the file emptied, then written anew in place, larger, or as
// large with its modification time put back (which still moves its change time).
TEST_F(FileBytesTest, AFileWrittenAnewWhileHeldHasChanged) {
    auto bytes = read_settings_bytes(make_file());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->state(), FileBytes::State::as_read);
    write_file(path, content + "more");
    EXPECT_EQ(bytes->state(), FileBytes::State::changed);
    EXPECT_EQ(changed_while_read(bytes->state(), path).message(),
              "Can't open " + path + ": changed while it was read");

    auto again = read_settings_bytes(path);
    ASSERT_TRUE(again);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    write_file(path, std::string(content.size() + 4, 'z'));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(again->state(), FileBytes::State::changed);
}

TEST_F(FileBytesTest, TheHandlerIsThereOnlyWhileAFileIsMapped) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGBUS, nullptr, &before), 0);
    {
        auto first = read_settings_bytes(make_file());
        auto second = read_settings_bytes(path);
        ASSERT_TRUE(first && second);
        FileBytes moved = std::move(*first);
        EXPECT_EQ(moved.view(), content);
        EXPECT_TRUE(first->view().empty());
        struct sigaction during {};
        ASSERT_EQ(::sigaction(SIGBUS, nullptr, &during), 0);
        EXPECT_NE(during.sa_sigaction, before.sa_sigaction);
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGBUS, nullptr, &after), 0);
    EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
}

// While a settings file is mapped, a fault in another mapping (here one of the program's own,
// of another file that was cut short) and a SIGBUS sent by a program still end it.
TEST_F(FileBytesTest, ASigbusThatIsNotOursStillEndsTheProgram) {
    make_file();
    const std::string other = (scratch.path() / "other").string();
    write_file(other, content);
    auto fault_elsewhere = [&] {
        ::signal(SIGBUS, SIG_DFL);
        auto bytes = read_settings_bytes(path);
        const int fd = ::open(other.c_str(), O_RDONLY);
        auto* mapped = static_cast<volatile const char*>(
            ::mmap(nullptr, content.size(), PROT_READ, MAP_PRIVATE, fd, 0));
        if (!bytes || !bytes->mapped() || ::truncate(other.c_str(), 0) != 0)
            ::_exit(1);
        (void)mapped[3 * page];
        ::_exit(0);
    };
    EXPECT_EXIT(fault_elsewhere(), ::testing::KilledBySignal(SIGBUS), "");
    auto sent = [&] {
        ::signal(SIGBUS, SIG_DFL);
        auto bytes = read_settings_bytes(path);
        if (!bytes || !bytes->mapped())
            ::_exit(1);
        ::raise(SIGBUS);
        ::_exit(0);
    };
    EXPECT_EXIT(sent(), ::testing::KilledBySignal(SIGBUS), "");
}

TEST_F(FileBytesTest, BytesOfATextAndOfAnEmptyFile) {
    FileBytes text(std::string("A.x=1\r\n"));
    EXPECT_EQ(text.view(), "A.x=1\r\n");
    EXPECT_FALSE(text.cut_short());
    FileBytes moved = std::move(text);
    EXPECT_EQ(moved.view(), "A.x=1\r\n");

    write_file(path, "");
    auto empty = read_settings_bytes(path);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->view().empty());
    EXPECT_FALSE(read_settings_bytes(path + ".missing"));
}

}  // namespace
}  // namespace zk
