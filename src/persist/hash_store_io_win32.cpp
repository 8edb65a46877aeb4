// File layer of the hash store on Windows. Paths arrive as UTF-8 and go to
// the wide-character API; long paths get the "\\?\" prefix. Error numbers
// are Win32 error codes, described by FormatMessageW.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "persist/hash_store_io.hpp"

namespace lvx::persist::io {
namespace {

IoError win_error(DWORD code) noexcept { return IoError::system(code); }
IoError last_error() noexcept { return win_error(::GetLastError()); }

std::string to_utf8(const wchar_t* s, int n) {
    if (n <= 0) return {};
    const int len = ::WideCharToMultiByte(CP_UTF8, 0, s, n, nullptr, 0, nullptr, nullptr);
    if (len <= 0) return {};
    std::string out(static_cast<std::size_t>(len), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, s, n, out.data(), len, nullptr, nullptr);
    return out;
}

// UTF-8 path to a wide path for the API. Paths near or beyond MAX_PATH are
// made absolute and given the "\\?\" prefix, which lifts the limit.
IoError to_wide_path(std::string_view path, std::wstring& out) {
    out.clear();
    if (path.find('\0') != std::string_view::npos) return IoError::message("path contains a NUL byte");
    if (path.empty()) return win_error(ERROR_PATH_NOT_FOUND);
    if (path.size() > 0x7FFFFFFF) return win_error(ERROR_FILENAME_EXCED_RANGE);
    const int n = static_cast<int>(path.size());
    const int len = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), n, nullptr, 0);
    if (len <= 0) return last_error();
    out.resize(static_cast<std::size_t>(len));
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), n, out.data(), len);
    // 12 characters of room: a directory path must leave space for an 8.3
    // name below MAX_PATH.
    if (out.size() < MAX_PATH - 12 || out.rfind(L"\\\\?\\", 0) == 0) return {};
    const DWORD need = ::GetFullPathNameW(out.c_str(), 0, nullptr, nullptr);
    if (need == 0) return last_error();
    std::wstring full(need, L'\0');
    const DWORD got = ::GetFullPathNameW(out.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need) return last_error();
    full.resize(got);
    if (full.rfind(L"\\\\", 0) == 0) {
        out = L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
    } else {
        out = L"\\\\?\\" + full;
    }
    return {};
}

// An owned handle for the functions below.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() noexcept = default;
    explicit Handle(HANDLE x) noexcept : h(x) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    explicit operator bool() const noexcept { return h != INVALID_HANDLE_VALUE; }
    DWORD close() noexcept {
        if (h == INVALID_HANDLE_VALUE) return 0;
        const BOOL ok = ::CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
        return ok ? 0 : ::GetLastError();
    }
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

// Reads until n bytes, end of file or an error. offset < 0: at the current
// position; else at that offset.
IoError read_loop(HANDLE h, void* buf, std::size_t n, std::size_t& got, bool positioned,
                  std::uint64_t offset) noexcept {
    auto* p = static_cast<char*>(buf);
    std::size_t done = 0;
    got = 0;
    while (done < n) {
        const auto chunk = static_cast<DWORD>(std::min(n - done, kMaxTransfer));
        DWORD r = 0;
        BOOL ok;
        if (positioned) {
            OVERLAPPED ov{};
            const std::uint64_t at = offset + done;
            ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
            ov.OffsetHigh = static_cast<DWORD>(at >> 32);
            ok = ::ReadFile(h, p + done, chunk, &r, &ov);
        } else {
            ok = ::ReadFile(h, p + done, chunk, &r, nullptr);
        }
        if (!ok) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) break;
            got = done;
            return win_error(err);
        }
        if (r == 0) break;
        done += r;
    }
    got = done;
    return {};
}

DWORD write_all(HANDLE h, std::string_view data) noexcept {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        DWORD w = 0;
        if (!::WriteFile(h, p, static_cast<DWORD>(std::min(left, kMaxTransfer)), &w, nullptr)) {
            return ::GetLastError();
        }
        if (w == 0) return ERROR_WRITE_FAULT;
        p += w;
        left -= w;
    }
    return 0;
}

}  // namespace

std::string system_error_text(std::uint32_t code) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text != nullptr) out = to_utf8(text, static_cast<int>(n));
    if (text != nullptr) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (out.empty()) out = "Unknown error " + std::to_string(code);
    return out;
}

// --- File ----------------------------------------------------------------

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}
File::~File() { close(); }
bool File::is_open() const noexcept { return handle_ != nullptr; }

IoError File::open_read(std::string_view path, File& out, bool) {
    out = File();
    std::wstring wide;
    if (IoError e = to_wide_path(path, wide)) return e;
    const HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    out.handle_ = h;
    return {};
}

IoError File::read(void* buf, std::size_t n, std::size_t& got) noexcept {
    return read_loop(static_cast<HANDLE>(handle_), buf, n, got, false, 0);
}

IoError File::read_at(void* buf, std::size_t n, std::uint64_t offset, std::size_t& got) noexcept {
    if (offset > static_cast<std::uint64_t>(INT64_MAX) || n > static_cast<std::uint64_t>(INT64_MAX) - offset) {
        got = 0;
        return win_error(ERROR_NEGATIVE_SEEK);
    }
    // ReadFile with an offset moves the file pointer of a synchronous
    // handle; put it back, so that positioned reads leave sequential ones
    // alone as pread does.
    const auto h = static_cast<HANDLE>(handle_);
    LARGE_INTEGER zero{}, position{};
    const bool restore = ::SetFilePointerEx(h, zero, &position, FILE_CURRENT) != 0;
    const IoError e = read_loop(h, buf, n, got, true, offset);
    if (restore) ::SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
    return e;
}

IoError File::info(Info& out) noexcept {
    const auto h = static_cast<HANDLE>(handle_);
    out = Info{};
    if (::GetFileType(h) != FILE_TYPE_DISK) return {};
    BY_HANDLE_FILE_INFORMATION fi;
    if (!::GetFileInformationByHandle(h, &fi)) return last_error();
    out.size = static_cast<std::uint64_t>(fi.nFileSizeHigh) << 32 | fi.nFileSizeLow;
    out.regular = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    return {};
}

IoError File::close() noexcept {
    if (handle_ == nullptr) return {};
    const BOOL ok = ::CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    return ok ? IoError{} : last_error();
}

// --- replace_file ----------------------------------------------------------

namespace {

// Follows a symbolic link (a reparse point) at path to its final target, so
// that the link stays a link. A dangling link is replaced itself.
std::string resolve_final_link(std::string path, const std::wstring& wide) {
    const DWORD attrs = ::GetFileAttributesW(wide.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
        (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return path;
    }
    Handle h(::CreateFileW(wide.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return path;
    std::wstring final_path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(h.h, final_path.data(), static_cast<DWORD>(final_path.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return path;
        if (n < final_path.size()) {
            final_path.resize(n);
            break;
        }
        final_path.resize(n + 1);
    }
    std::string resolved = to_utf8(final_path.data(), static_cast<int>(final_path.size()));
    return resolved.empty() ? path : resolved;
}

IoError write_in_place(const std::wstring& path, std::string_view data) {
    // Create or truncate, like O_CREAT | O_TRUNC (CREATE_ALWAYS would refuse
    // hidden files).
    Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return last_error();
    if (::GetFileType(h.h) == FILE_TYPE_DISK && !::SetEndOfFile(h.h)) return last_error();
    if (const DWORD err = write_all(h.h, data)) return win_error(err);
    if (const DWORD err = h.close()) return win_error(err);
    return {};
}

// A temporary file of a save stays open from its creation (CREATE_NEW) until
// after its rename. Other saves tell a running save's file from one left by
// a process that died by opening it for deletion with no sharing, which
// fails while any handle is open on it.
//
// Removes the temporary files of the target's other saves that nobody holds
// open. Best effort: anything that cannot be checked is left alone.
void remove_stale_temporaries(const std::string& dir, std::string_view stem, std::string_view own) {
    std::wstring pattern;
    if (to_wide_path(dir + std::string(stem) + "*", pattern)) return;
    WIN32_FIND_DATAW entry;
    const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                           nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return;
    std::vector<std::string> candidates;
    do {
        if (entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        std::string name = to_utf8(entry.cFileName, static_cast<int>(std::wcslen(entry.cFileName)));
        if (name != own && detail::is_temp_name(name, stem)) candidates.push_back(std::move(name));
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    for (const std::string& name : candidates) {
        std::wstring path;
        if (to_wide_path(dir + name, path)) continue;
        Handle h(::CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        // Closing the handle removes the file.
    }
}

// The temporary file: its handle, and its removal unless the rename has
// consumed it.
struct TemporaryFile {
    std::wstring path;
    Handle handle;
    bool live = false;
    ~TemporaryFile() {
        handle.close();
        if (live) ::DeleteFileW(path.c_str());
    }
};

}  // namespace

IoError replace_file(std::string_view path_in, std::string_view data) {
    std::wstring wide;
    if (IoError e = to_wide_path(path_in, wide)) return e;
    const std::string target = resolve_final_link(std::string(path_in), wide);
    if (IoError e = to_wide_path(target, wide)) return e;

    const DWORD attrs = ::GetFileAttributesW(wide.c_str());
    bool exists = attrs != INVALID_FILE_ATTRIBUTES;
    if (!exists) {
        const DWORD err = ::GetLastError();
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return win_error(err);
    }
    if (exists && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return write_in_place(wide, data);
    if (exists && (attrs & FILE_ATTRIBUTE_READONLY) != 0) return win_error(ERROR_ACCESS_DENIED);
    if (exists) {
        // The caller must be allowed to write the file itself (the read-only
        // attribute above, access rights); opening it for writing, without
        // truncation, tells. Devices and pipes are written in place.
        Handle h(::CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h) return last_error();
        if (::GetFileType(h.h) != FILE_TYPE_DISK) {
            h.close();
            return write_in_place(wide, data);
        }
    }

    const std::string dir = target.substr(0, detail::directory_length(target));
    const std::string_view base = std::string_view(target).substr(dir.size());
    TemporaryFile tmp;
    std::string tmp_name;
    DWORD err = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100 && !tmp.handle; ++attempt) {
        tmp_name = detail::temp_name(base, ::GetCurrentProcessId());
        if (IoError e = to_wide_path(dir + tmp_name, tmp.path)) return e;
        tmp.handle.h = ::CreateFileW(tmp.path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!tmp.handle) {
            err = ::GetLastError();
            if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
        }
    }
    if (!tmp.handle) {
        // The directory takes no new file; the file itself is writable (or
        // missing, and then creating it fails the same way).
        if (err == ERROR_ACCESS_DENIED) return write_in_place(wide, data);
        return win_error(err);
    }
    tmp.live = true;
    remove_stale_temporaries(dir, detail::temp_name_stem(base), tmp_name);

    if (exists) {
        // Keep the old file's attributes (hidden, system, ...).
        FILE_BASIC_INFO basic{};
        const DWORD keep = attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
        basic.FileAttributes = keep != 0 ? keep : FILE_ATTRIBUTE_NORMAL;
        ::SetFileInformationByHandle(tmp.handle.h, FileBasicInfo, &basic, sizeof basic);
    }
    if (const DWORD e = write_all(tmp.handle.h, data)) return win_error(e);
    if (!::FlushFileBuffers(tmp.handle.h)) return last_error();
    // The handle stays open across the rename (it shares deletion), so that
    // no other save takes the file for a stale one.
    if (!::MoveFileExW(tmp.path.c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return last_error();
    }
    tmp.live = false;
    if (const DWORD e = tmp.handle.close()) return win_error(e);
    return {};
}

}  // namespace lvx::persist::io

#endif  // _WIN32
