// The TLS files on Windows. The key is made with an access list of its own that lets only the
// user who made it in (inherited entries cut off), whatever its folder allows; the certificate
// takes its folder's. A key's protection is that access list, set when it is made: the daemon
// does not judge one changed later.
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/platform/Win32Text.h"
#include "dvrd/DaemonIdentity.h"
#include "dvrd/platform/NewFile.h"

namespace kes::dvrd {
namespace {

using win32::SystemText;
using win32::Widen;

struct LocalDeleter {
    void operator()(void* p) const { LocalFree(p); }
};

// A protected access list: full access for the user this process runs as, nobody else.
std::unique_ptr<void, LocalDeleter> OwnerOnlyDescriptor() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    const bool known =
        size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != 0;
    CloseHandle(token);
    if (!known) return nullptr;
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid))
        return nullptr;
    const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return nullptr;
    }
    return std::unique_ptr<void, LocalDeleter>(descriptor);
}

}  // namespace

bool WriteNewFile(const std::string& path, const std::string& text, FileReaders readers,
                  std::string* error) {
    const auto fail = [&](DWORD e) {
        *error = "Cannot write " + path + ": " + SystemText(e) +
                 ". Check that its folder is writable, or name other files under [tls]";
        return false;
    };
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    std::unique_ptr<void, LocalDeleter> descriptor;
    if (readers == FileReaders::kOwnerOnly) {
        descriptor = OwnerOnlyDescriptor();
        if (!descriptor) return fail(GetLastError());
        attributes.lpSecurityDescriptor = descriptor.get();
    }
    const std::wstring target = Widen(path);
    const std::wstring temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(GetLastError());
    DWORD n = 0;
    bool ok =
        text.empty() || (WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) &&
                         n == text.size());
    ok = ok && FlushFileBuffers(h);
    DWORD e = GetLastError();
    CloseHandle(h);
    // Without MOVEFILE_REPLACE_EXISTING: never over a file that appeared. A move within the
    // folder keeps the file's own access list.
    if (ok && MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    if (ok) e = GetLastError();
    DeleteFileW(temp.c_str());
    return fail(e);
}

std::optional<std::string> ExposedKeyProblem(const std::string&) { return std::nullopt; }

}  // namespace kes::dvrd
