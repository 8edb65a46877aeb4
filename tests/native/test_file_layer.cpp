// The hash store's file layer: replacement, reads, error texts, long names,
// non-ASCII paths and the clean-up of stale temporary files, on the system
// the test runs on (POSIX, or Windows through the wide-character API).
#include <doctest/doctest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "persist/hash_store_io.hpp"

namespace fs = std::filesystem;
using namespace lvx::persist;

namespace {

#ifdef _WIN32
// Windows gives a missing file and a missing directory different codes, and reports access denied
// both for a directory target and for a read-only file; on POSIX the first two share ENOENT.
constexpr std::uint32_t kNotFound = ERROR_FILE_NOT_FOUND;
constexpr std::uint32_t kDirectoryMissing = ERROR_PATH_NOT_FOUND;
constexpr std::uint32_t kIsDirectory = ERROR_ACCESS_DENIED;
constexpr std::uint32_t kNotWritable = ERROR_ACCESS_DENIED;
std::uint64_t own_pid() { return GetCurrentProcessId(); }
#else
constexpr std::uint32_t kNotFound = ENOENT;
constexpr std::uint32_t kDirectoryMissing = ENOENT;
constexpr std::uint32_t kIsDirectory = EISDIR;
constexpr std::uint32_t kNotWritable = EACCES;
std::uint64_t own_pid() { return static_cast<std::uint64_t>(getpid()); }
#endif

// Going through u8string keeps the UTF-8 bytes of non-ASCII names whatever the platform's narrow
// encoding is; from_utf8 is the reverse.
std::string utf8(const fs::path& p) {
    const std::u8string s = p.u8string();
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}
fs::path from_utf8(const std::string& s) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

// A fresh directory, removed with its contents at the end of the test.
struct TempDir {
    fs::path path;
    TempDir() {
        // The process id plus a per-process counter keeps the directories of concurrent test
        // processes and successive tests apart, and remove_all clears any leftover directory of
        // the same name.
        static std::atomic<int> counter{0};
        path = fs::temp_directory_path() /
               ("lvx-native-" + std::to_string(own_pid()) + "-" + std::to_string(counter++));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Paths are handed to the layer as UTF-8 strings joined with '/', the form these tests use
    // throughout.
    std::string file(const std::string& name) const { return utf8(path) + "/" + name; }
    // Sorting makes comparisons with expected name lists independent of directory order.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) out.push_back(utf8(e.path().filename()));
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The whole file through the layer, checking its reads against each other.
std::string read_all(const std::string& path) {
    io::File f;
    // The layer returns an error value that tests false on success, hence REQUIRE_FALSE.
    REQUIRE_FALSE(io::File::open_read(path, f));
    io::File::Info info;
    REQUIRE_FALSE(f.info(info));
    CHECK(info.regular);
    // The buffer is 16 bytes larger than the reported size, so a read returning more bytes than
    // info.size shows up in the got check instead of being cut off.
    std::string data(static_cast<std::size_t>(info.size) + 16, '\0');
    std::size_t got = 0;
    REQUIRE_FALSE(f.read(data.data(), data.size(), got));
    CHECK(got == info.size);
    data.resize(got);
    std::string again(data.size(), '\0');
    // This positioned read from offset 0 comes after the sequential read has reached the end, so
    // matching bytes show read_at does not depend on the current position.
    REQUIRE_FALSE(f.read_at(again.data(), again.size(), 0, got));
    CHECK(got == data.size());
    CHECK(again == data);
    CHECK_FALSE(f.close());
    return data;
}

// Reading with the standard library, apart from the layer, keeps a fault shared by the layer's
// write and read paths from going unnoticed.
std::string read_independently(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Holds a file the way a running save holds its temporary file.
class HeldFile {
public:
    // The file is created only if absent (CREATE_NEW or O_EXCL) and kept open until destruction,
    // and on POSIX it also holds an exclusive flock.
    explicit HeldFile(const std::string& path) {
#ifdef _WIN32
        const fs::path p = from_utf8(path);
        h_ = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        REQUIRE(h_ != INVALID_HANDLE_VALUE);
#else
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        REQUIRE(fd_ >= 0);
        REQUIRE(::flock(fd_, LOCK_EX) == 0);
#endif
    }
    // Copies are deleted so one handle or descriptor is never closed twice.
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile() {
#ifdef _WIN32
        CloseHandle(h_);
#else
        ::close(fd_);
#endif
    }

private:
#ifdef _WIN32
    HANDLE h_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

// Plants a file directly, without the layer, as if left by some other writer.
void write_plain(const std::string& path, const std::string& data) {
    std::ofstream out(from_utf8(path), std::ios::binary);
    out << data;
}

}  // namespace

TEST_CASE("replace_file creates, replaces and leaves no other file") {
    TempDir dir;
    const std::string path = dir.file("store.bin");
    // Bytes that text mode would change: CR LF, ^Z, NUL.
    const std::string first("LVH1\r\n\x1a\0\n\r", 10);
    REQUIRE_FALSE(io::replace_file(path, first));
    CHECK(read_all(path) == first);
    CHECK(read_independently(from_utf8(path)) == first);
    const std::string second(100000, '\x5a');
    // A larger payload replacing the 10-byte file shows the new size does not depend on the old
    // one.
    REQUIRE_FALSE(io::replace_file(path, second));
    CHECK(read_all(path) == second);
    // Empty content must leave a zero-byte file.
    REQUIRE_FALSE(io::replace_file(path, ""));
    CHECK(read_all(path).empty());
    // Only the store remains: none of the three saves left a temporary file behind.
    CHECK(dir.entries() == std::vector<std::string>{"store.bin"});
}

TEST_CASE("positioned reads") {
    TempDir dir;
    const std::string path = dir.file("data.bin");
    std::string data(70000, '\0');
    // The pattern changes from byte to byte, so a read at a wrong offset returns different bytes;
    // e.g. i = 2 gives 262 % 251 = 11.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
    REQUIRE_FALSE(io::replace_file(path, data));
    io::File f;
    REQUIRE_FALSE(io::File::open_read(path, f));
    char buf[64];
    std::size_t got = 0;
    // Offsets 0, 65535 and 69990; at 69990 only 10 bytes remain, so expect is min(64, 10) = 10, a
    // short read.
    for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{65535}, std::uint64_t{69990}}) {
        CAPTURE(at);
        REQUIRE_FALSE(f.read_at(buf, sizeof buf, at, got));
        const std::size_t expect = std::min<std::size_t>(sizeof buf, data.size() - at);
        CHECK(got == expect);
        CHECK(std::string(buf, got) == data.substr(at, expect));
    }
    // Reading at the end or far beyond it succeeds with zero bytes rather than failing.
    REQUIRE_FALSE(f.read_at(buf, sizeof buf, 70000, got));
    CHECK(got == 0);
    REQUIRE_FALSE(f.read_at(buf, sizeof buf, std::uint64_t{1} << 40, got));
    CHECK(got == 0);
    // Positioned reads leave the sequential position alone.
    REQUIRE_FALSE(f.read(buf, 10, got));
    CHECK(std::string(buf, got) == data.substr(0, 10));
}

TEST_CASE("errors carry the system's text and number") {
    TempDir dir;
    io::File f;
    const io::IoError missing = io::File::open_read(dir.file("missing.bin"), f);
    REQUIRE(missing);
    CHECK(missing.is_system());
    CHECK(missing.code() == kNotFound);
    // describe() is the system's text followed by " (os error N)" with the numeric code.
    CHECK(missing.describe() == io::system_error_text(kNotFound) + " (os error " + std::to_string(kNotFound) + ")");
#ifndef _WIN32
    CHECK(missing.describe() == "No such file or directory (os error 2)");
#endif
    // A failed open leaves the File unopened.
    CHECK_FALSE(f.is_open());

    const io::IoError no_dir = io::replace_file(dir.file("no/such.bin"), "x");
    REQUIRE(no_dir);
    CHECK(no_dir.code() == kDirectoryMissing);

    // The target path names the directory itself.
    const io::IoError is_dir = io::replace_file(utf8(dir.path), "x");
    REQUIRE(is_dir);
    CHECK(is_dir.code() == kIsDirectory);

    const std::string with_nul("a\0b", 3);
    // A path with an embedded NUL byte gets a fixed message instead of a system error, and neither
    // call creates anything in the directory.
    CHECK(io::replace_file(dir.file(with_nul), "x").describe() == "path contains a NUL byte");
    CHECK(io::File::open_read(dir.file(with_nul), f).describe() == "path contains a NUL byte");
    // An empty path is reported as a system error.
    CHECK(io::replace_file("", "x").is_system());
    CHECK(dir.entries().empty());
}

TEST_CASE("temporary names are short, unique and recognised") {
    const std::string base(255, 'h');
    // Even with a 255-byte base and the largest 32-bit number, the name stays at most 37 bytes.
    const std::string a = io::detail::temp_name(base, 4294967295u);
    const std::string b = io::detail::temp_name(base, 4294967295u);
    CHECK(a.size() <= 37);
    // Identical arguments still yield different names.
    CHECK(a != b);
    const std::string stem = io::detail::temp_name_stem(base);
    CHECK(a.compare(0, stem.size(), stem) == 0);
    CHECK(io::detail::is_temp_name(a, stem));
    CHECK_FALSE(io::detail::is_temp_name(a, io::detail::temp_name_stem("other.bin")));
    // Each name breaks one part of the accepted form shown below: stem, decimal digits, '-', eight
    // lower-case hex digits, ".tmp".
    for (const std::string& bad : {stem + "12-0123abcd.tmpx", stem + "-0123abcd.tmp", stem + "12-0123abc.tmp",
                                   stem + "12-0123ABCD.tmp", stem + "1x-0123abcd.tmp", stem + "12_0123abcd.tmp"}) {
        CAPTURE(bad);
        CHECK_FALSE(io::detail::is_temp_name(bad, stem));
    }
    CHECK(io::detail::is_temp_name(stem + "12-0123abcd.tmp", stem));
}

TEST_CASE("file names at the length limit and long paths") {
    TempDir dir;
    // 255 bytes: the limit of common file systems (255 UTF-16 units on NTFS).
    const std::string name(255, 'n');
    const std::string path = dir.file(name);
    // Saving twice to a 255-byte name works because the temporary name the save uses is short, as
    // the test above shows.
    REQUIRE_FALSE(io::replace_file(path, "one"));
    REQUIRE_FALSE(io::replace_file(path, "two"));
    CHECK(read_all(path) == "two");
    CHECK(dir.entries() == std::vector<std::string>{name});

    // A path well beyond Windows' MAX_PATH of 260.
    std::string deep = utf8(dir.path);
    std::vector<std::string> made;
    for (int i = 0; i < 6; ++i) {
        // Six 60-byte components and their separators add 366 bytes to the directory path.
        deep += "/" + std::string(60, static_cast<char>('a' + i));
#ifdef _WIN32
        std::wstring wide = L"\\\\?\\" + fs::absolute(from_utf8(deep)).wstring();
        std::replace(wide.begin(), wide.end(), L'/', L'\\');
        REQUIRE(CreateDirectoryW(wide.c_str(), nullptr));
#else
        REQUIRE(::mkdir(deep.c_str(), 0755) == 0);
#endif
        made.push_back(deep);
    }
    const std::string deep_file = deep + "/store.bin";
    REQUIRE(deep_file.size() > 300);
    // replace_file must handle the long path on its own, without any prefix from the caller.
    REQUIRE_FALSE(io::replace_file(deep_file, "deep"));
    REQUIRE_FALSE(io::replace_file(deep_file, "deeper"));
    CHECK(read_all(deep_file) == "deeper");
#ifdef _WIN32
    // Long paths need the prefix for removal too.
    std::wstring wide = L"\\\\?\\" + fs::absolute(from_utf8(deep_file)).wstring();
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    CHECK(DeleteFileW(wide.c_str()));
    // Directories are removed deepest first, since each must be empty to be removed.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        wide = L"\\\\?\\" + fs::absolute(from_utf8(*it)).wstring();
        std::replace(wide.begin(), wide.end(), L'/', L'\\');
        CHECK(RemoveDirectoryW(wide.c_str()));
    }
#endif
}

TEST_CASE("non-ASCII paths are UTF-8") {
    TempDir dir;
    // The name mixes UTF-8 sequences of two, three and four bytes.
    const std::string name = "st\xc3\xb6re-\xe2\x82\xac-\xf0\x9f\x98\x80.bin";
    REQUIRE_FALSE(io::replace_file(dir.file(name), "data"));
    // Listing the directory back as UTF-8 shows the stored name has exactly the bytes passed in.
    CHECK(dir.entries() == std::vector<std::string>{name});
    CHECK(read_independently(dir.path / from_utf8(name)) == "data");
    CHECK(read_all(dir.file(name)) == "data");
}

TEST_CASE("a replacement leaves other hard links with the old bytes") {
    TempDir dir;
    const std::string path = dir.file("store.bin");
    REQUIRE_FALSE(io::replace_file(path, "old"));
    fs::create_hard_link(from_utf8(path), dir.path / "link.bin");
    // The link keeps the old bytes, so the save puts a new file under the name instead of
    // rewriting the existing file in place.
    REQUIRE_FALSE(io::replace_file(path, "new"));
    CHECK(read_all(path) == "new");
    CHECK(read_all(dir.file("link.bin")) == "old");
}

TEST_CASE("a store the caller may not write is refused and kept") {
    TempDir dir;
    const std::string path = dir.file("store.bin");
    REQUIRE_FALSE(io::replace_file(path, "old"));
#ifdef _WIN32
    const fs::path p = from_utf8(path);
    REQUIRE(SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY));
#else
    // Root ignores permission bits, so the write would succeed and the test would show nothing.
    if (::geteuid() == 0) {
        MESSAGE("running as root, which ignores permission bits: skipped");
        return;
    }
    REQUIRE(::chmod(path.c_str(), 0444) == 0);
#endif
    const io::IoError e = io::replace_file(path, "new");
    // The save fails with the write-permission code, the old bytes stay and no temporary file is
    // left.
    CHECK(e.code() == kNotWritable);
    CHECK(read_independently(from_utf8(path)) == "old");
    CHECK(dir.entries() == std::vector<std::string>{"store.bin"});
#ifdef _WIN32
    // The attribute is cleared again so TempDir can delete the file.
    SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
#endif
}

TEST_CASE("a save removes stale temporary files of its store only") {
    TempDir dir;
    const std::string path = dir.file("store.bin");
    const std::string stem = io::detail::temp_name_stem("store.bin");
    // The number after the stem is the part that varies from name to name, and the running save's
    // name differs only there.
    const std::string stale = stem + "4000000001-0000abcd.tmp";  // its save died
    const std::string running = stem + "4000000002-0000abcd.tmp";
    const std::string other = io::detail::temp_name_stem("other.bin") + "4000000003-0000abcd.tmp";
    const std::string unrelated = ".lvh-notes.tmp";
    write_plain(dir.file(stale), "partial");
    write_plain(dir.file(other), "partial");
    write_plain(dir.file(unrelated), "keep");
    {
        // While this file is held, the save must leave it in place while still removing the stale
        // one.
        HeldFile held(dir.file(running));
        REQUIRE_FALSE(io::replace_file(path, "data"));
        // Only the stale file of this store is gone; the other store's file, the unrelated one and
        // the held one remain.
        std::vector<std::string> expected = {other, running, unrelated, "store.bin"};
        std::sort(expected.begin(), expected.end());
        CHECK(dir.entries() == expected);
    }
    // Its save has ended without a rename: the next save removes it.
    REQUIRE_FALSE(io::replace_file(path, "more"));
    std::vector<std::string> expected = {other, unrelated, "store.bin"};
    std::sort(expected.begin(), expected.end());
    CHECK(dir.entries() == expected);
    CHECK(read_all(path) == "more");
}

#ifndef _WIN32
TEST_CASE("symbolic links are followed and stay links") {
    TempDir dir;
    fs::create_directory(dir.path / "real");
    fs::create_symlink("real/store.bin", dir.path / "link.bin");
    // The save writes through the link to real/store.bin and leaves link.bin a symbolic link.
    REQUIRE_FALSE(io::replace_file(dir.file("link.bin"), "via link"));
    CHECK(fs::is_symlink(dir.path / "link.bin"));
    CHECK(read_all(dir.file("real/store.bin")) == "via link");
    fs::create_symlink("loop", dir.path / "loop");
    // A link pointing at itself makes the save fail with ELOOP.
    CHECK(io::replace_file(dir.file("loop"), "x").code() == ELOOP);
}
#endif
