// File layer of the hash store on POSIX systems (Linux, macOS, the BSDs).
#ifndef _WIN32

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "persist/hash_store_io.hpp"

namespace lvx::persist::io {

std::string system_error_text(std::uint32_t code) { return std::strerror(static_cast<int>(code)); }

namespace {

IoError errno_error(int err) noexcept { return IoError::system(static_cast<std::uint32_t>(err)); }
IoError last_error() noexcept { return errno_error(errno); }

// Closes fd; returns the errno of a failed close, 0 on success.
int close_fd(int fd) noexcept {
    if (fd < 0) return 0;
    // After EINTR the descriptor is released on Linux; nothing to retry.
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

// An owned descriptor for the functions below.
struct Fd {
    int fd = -1;
    Fd() noexcept = default;
    explicit Fd(int f) noexcept : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close_fd(fd); }
    explicit operator bool() const noexcept { return fd >= 0; }
    int release_close() noexcept {
        const int err = close_fd(fd);
        fd = -1;
        return err;
    }
};

constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

// Calls step(buffer, length, done) until n bytes have arrived, end of file
// or an error; short transfers and EINTR are retried.
template <class Step>
IoError transfer_full(void* buf, std::size_t n, std::size_t& got, Step&& step) noexcept {
    auto* p = static_cast<char*>(buf);
    std::size_t done = 0;
    got = 0;
    while (done < n) {
        const ssize_t r = step(p + done, std::min(n - done, kMaxTransfer), done);
        if (r < 0) {
            if (errno == EINTR) continue;
            got = done;
            return last_error();
        }
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    got = done;
    return {};
}

// Writes all of data; returns 0 or the errno of the failure.
int write_all(int fd, std::string_view data) noexcept {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t w = ::write(fd, p, std::min(left, kMaxTransfer));
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return EIO;
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    return 0;
}

// Flushes a file's data to stable storage. On macOS fsync only reaches the
// drive's cache; F_FULLFSYNC asks the drive to write it out, and file
// systems that cannot do that fall back to fsync.
int flush_to_disk(int fd) noexcept {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
    return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

// --- File ----------------------------------------------------------------

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close_fd(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}
File::~File() { close_fd(fd_); }
bool File::is_open() const noexcept { return fd_ >= 0; }

IoError File::open_read(std::string_view path, File& out, bool nonblocking) {
    out = File();
    if (path.find('\0') != std::string_view::npos) return IoError::message("path contains a NUL byte");
    const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0));
    if (fd < 0) return last_error();
    out.fd_ = fd;
    return {};
}

IoError File::read(void* buf, std::size_t n, std::size_t& got) noexcept {
    return transfer_full(buf, n, got, [fd = fd_](char* p, std::size_t len, std::size_t) { return ::read(fd, p, len); });
}

IoError File::read_at(void* buf, std::size_t n, std::uint64_t offset, std::size_t& got) noexcept {
    // Offsets beyond what off_t holds are past the end of any file.
    constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (offset > kMaxOffset || n > kMaxOffset - offset) {
        got = 0;
        return errno_error(EINVAL);
    }
    return transfer_full(buf, n, got, [fd = fd_, offset](char* p, std::size_t len, std::size_t done) {
        return ::pread(fd, p, len, static_cast<off_t>(offset + done));
    });
}

IoError File::info(Info& out) noexcept {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return last_error();
    out.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    out.regular = S_ISREG(st.st_mode);
    return {};
}

IoError File::close() noexcept {
    const int err = close_fd(fd_);
    fd_ = -1;
    return err ? errno_error(err) : IoError{};
}

// --- replace_file ----------------------------------------------------------

namespace {

// Follows symbolic links at the end of path (not in its directories) to the
// path that open() would create or write. A dangling link resolves to the
// missing file it names.
IoError resolve_final_link(std::string& path) {
    std::vector<char> buf(256);
    for (int depth = 0;; ++depth) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
        if (depth >= 40) return errno_error(ELOOP);
        ssize_t n;
        while ((n = ::readlink(path.c_str(), buf.data(), buf.size())) >= 0 &&
               static_cast<std::size_t>(n) == buf.size()) {
            buf.resize(buf.size() * 2);
        }
        if (n < 0) return last_error();
        std::string target(buf.data(), static_cast<std::size_t>(n));
        if (target.empty()) return errno_error(ENOENT);
        if (target.front() != '/') target.insert(0, path, 0, detail::directory_length(path));
        path = std::move(target);
    }
}

IoError write_in_place(const std::string& path, std::string_view data) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return last_error();
    if (const int err = write_all(fd.fd, data)) return errno_error(err);
    if (const int err = fd.release_close()) return errno_error(err);
    return {};
}

bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A temporary file of a save lives under an exclusive advisory lock
// (flock) from just after its creation until it is renamed or removed, so
// that other saves can tell the file of a running save (locked) from one
// left by a process that died (unlocked).
//
// Removes the unlocked temporary files of the target's other saves from dir.
// Best effort: anything that cannot be checked is left alone.
void remove_stale_temporaries(const std::string& dir, std::string_view stem, std::string_view own) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> candidates;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != own && detail::is_temp_name(name, stem)) candidates.emplace_back(name);
    }
    ::closedir(d);
    for (const std::string& name : candidates) {
        const std::string path = dir + name;
        // Where flock is built on record locks (NFS), an exclusive lock
        // needs a descriptor open for writing.
        Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) fd.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (!fd) continue;
        struct stat held, named;
        if (::fstat(fd.fd, &held) != 0 || !S_ISREG(held.st_mode)) continue;
        if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a running save (or no locks here)
        // Remove it only while the name still denotes the file we locked.
        if (::lstat(path.c_str(), &named) == 0 && same_file(held, named)) ::unlink(path.c_str());
    }
}

// Whether the caller may write the file at path (by its effective ids, as
// open() decides): permission bits and ACLs, a read-only mount, an immutable
// file. Systems without AT_EACCESS get the answer from an open for writing
// (without truncation).
IoError check_writable(const std::string& path) {
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return {};
    if (errno != EINVAL && errno != ENOTSUP && errno != ENOSYS) return last_error();
    Fd probe(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return probe ? IoError{} : last_error();
}

// Removes the temporary file unless the rename has consumed it.
struct TemporaryFile {
    std::string path;
    bool live = false;
    ~TemporaryFile() {
        if (live) ::unlink(path.c_str());
    }
};

// Creates a new, locked temporary file for the target in dir. Returns the
// errno of the creation when it fails.
int create_temporary(const std::string& dir, std::string_view base, TemporaryFile& tmp, Fd& fd) {
    const auto pid = static_cast<std::uint64_t>(::getpid());
    int err = EEXIST;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp.path = dir + detail::temp_name(base, pid);
        fd.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (!fd) {
            err = errno;
            if (err == EEXIST) continue;
            return err;
        }
        tmp.live = true;
        // A clean-up by another save may lock and remove the file between
        // its creation and our lock; the name then no longer denotes it and
        // we start over. Where the file system has no locks, the file is
        // simply never cleaned up by others.
        struct stat held, named;
        int rc;
        while ((rc = ::flock(fd.fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        const bool locked = rc == 0;
        if (!locked || (::fstat(fd.fd, &held) == 0 && ::lstat(tmp.path.c_str(), &named) == 0 &&
                        same_file(held, named))) {
            return 0;
        }
        tmp.live = false;  // not ours any more
        fd.release_close();
    }
    return err;
}

}  // namespace

IoError replace_file(std::string_view path_in, std::string_view data) {
    if (path_in.find('\0') != std::string_view::npos) return IoError::message("path contains a NUL byte");
    if (path_in.empty()) return errno_error(ENOENT);
    std::string target(path_in);
    if (IoError e = resolve_final_link(target)) return e;

    struct stat old;
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) return last_error();
    if (exists && !S_ISREG(old.st_mode)) return write_in_place(target, data);
    if (exists) {
        // Writing in place would need write access to the file; a
        // replacement must not bypass that (the directory's permission
        // alone would allow the rename).
        if (IoError e = check_writable(target)) return e;
    }

    const std::string dir = target.substr(0, detail::directory_length(target));
    const std::string_view base = std::string_view(target).substr(dir.size());
    TemporaryFile tmp;
    Fd fd;
    if (const int err = create_temporary(dir, base, tmp, fd)) {
        // The directory takes no new file; the file itself is writable (or
        // missing, and then creating it fails the same way).
        if (err == EACCES || err == EPERM) return write_in_place(target, data);
        return errno_error(err);
    }
    remove_stale_temporaries(dir, detail::temp_name_stem(base), std::string_view(tmp.path).substr(dir.size()));

    if (exists) {
        // Keep owner (where permitted) and permission bits of the old file.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
            [[maybe_unused]] const int ignored = ::fchown(fd.fd, old.st_uid, old.st_gid);
        }
        if (::fchmod(fd.fd, old.st_mode & 07777) != 0) return last_error();
    }
    if (const int err = write_all(fd.fd, data)) return errno_error(err);
    if (const int err = flush_to_disk(fd.fd)) return errno_error(err);
    if (::rename(tmp.path.c_str(), target.c_str()) != 0) return last_error();
    tmp.live = false;
    // The lock goes with the descriptor, after the rename.
    if (const int err = fd.release_close()) return errno_error(err);

    // Make the rename itself durable. File systems that cannot flush a
    // directory say so with EINVAL; a directory we may not open is left as is.
    Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd && ::fsync(dfd.fd) != 0 && errno != EINVAL && errno != ENOTSUP) return last_error();
    return {};
}

}  // namespace lvx::persist::io

#endif  // !_WIN32
