// The file layer: what a name is opened as, a data sync with its outcome,
// and one file put in another's place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs/fs.h"

namespace {

namespace fsys = std::filesystem;

// A fresh folder under TMPDIR, removed with all it holds.
struct Folder {
    fsys::path path;
    Folder() {
        std::string name = (fsys::temp_directory_path() / "vornfs-XXXXXX").string();
        path = ::mkdtemp(name.data()) ? fsys::path(name) : fsys::path();
    }
    ~Folder() {
        std::error_code ignored;
        if (!path.empty()) fsys::remove_all(path, ignored);
    }
    std::string operator/(const char* name) const { return (path / name).string(); }
};

void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_all(vornfs::ReadFile& file) {
    std::string text(64, '\0');
    int error = 0;
    const std::int64_t n = file.read(text.data(), static_cast<std::int64_t>(text.size()), error);
    text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return text;
}

TEST(FileLayer, OpensOnlyTheRegularFileThatWasLookedUp) {
    Folder dir;
    ASSERT_FALSE(dir.path.empty());
    put(dir / "file", "data");
    fsys::create_symlink(dir / "file", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fsys::create_symlink(dir / "fifo", dir / "to-fifo");
    fsys::create_directory(dir / "folder");
    struct Case {
        const char* name;
        vornfs::Opened::Outcome outcome;
        int error;
    };
    for (const Case& c : std::vector<Case>{
             {"file", vornfs::Opened::Open, 0},
             {"link", vornfs::Opened::Open, 0},
             {"fifo", vornfs::Opened::NotRegular, 0},
             {"to-fifo", vornfs::Opened::NotRegular, 0},
             {"folder", vornfs::Opened::NotRegular, 0},
             {"missing", vornfs::Opened::Failed, ENOENT},
         }) {
        SCOPED_TRACE(c.name);
        vornfs::Opened opened = vornfs::openRegularFile(dir / c.name);
        EXPECT_EQ(opened.outcome, c.outcome);
        EXPECT_EQ(opened.error, c.error);
        ASSERT_EQ(opened.file.has_value(), c.outcome == vornfs::Opened::Open);
        if (opened.file) {
            EXPECT_EQ(opened.file->size(), 4);
            EXPECT_EQ(read_all(*opened.file), "data");
        }
    }
    // Given to another file between the look-up and the open: refused, even
    // though the name is a regular file again.
    const auto before = vornfs::setBeforeOpen([&] {
        put(dir / "other", "other");
        fsys::rename(dir / "other", dir / "file");
    });
    const vornfs::Opened replaced = vornfs::openRegularFile(dir / "file");
    vornfs::setBeforeOpen(before);
    EXPECT_EQ(replaced.outcome, vornfs::Opened::Replaced);
    EXPECT_FALSE(replaced.file);
}

TEST(FileLayer, SyncsAndReplaces) {
    Folder dir;
    ASSERT_FALSE(dir.path.empty());
    put(dir / "old", "old");
    put(dir / "new", "new");
    const int fd = ::open((dir / "new").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int error = 0;
    EXPECT_TRUE(vornfs::syncData(fd, error));
    ::close(fd);
    // A handle that is no open file: the system's refusal comes back.
    EXPECT_FALSE(vornfs::syncData(fd, error));
    EXPECT_EQ(error, EBADF);
    // A stand-in answers in the system's place until it is taken away.
    const auto system = vornfs::setSyncData([](int, int& e) { return e = EIO, false; });
    EXPECT_FALSE(vornfs::syncData(0, error));
    EXPECT_EQ(error, EIO);
    vornfs::setSyncData(system);

    ASSERT_TRUE(vornfs::replaceFile(dir / "new", dir / "old", error));
    EXPECT_FALSE(fsys::exists(dir / "new"));
    std::ifstream in(dir / "old");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    EXPECT_FALSE(vornfs::replaceFile(dir / "gone", dir / "old", error));
    EXPECT_EQ(error, ENOENT);
}

}  // namespace
