// A Windows program that the wine tests run beside macinc.exe, to do what
// only another Windows program can: hold a file open with a given sharing,
// rename through Windows, set a file's DACL, and tell how many links
// Windows sees to a file. Names are taken relative to the working directory.
//
//   windows_helper hold <file> <sharing>   opens <file> for reading, sharing
//       r (read), w (write) and d (delete) as given ("-" for none), prints
//       "held" and waits until it is killed
//   windows_helper rename <from> <to>      MoveFileExW, without replacing
//   windows_helper set-dacl <file> <sddl>  gives <file> that DACL
//   windows_helper links <file>            prints the number of links to
//       <file> (nNumberOfLinks)
//
// Exits 0, or 1 after printing the Windows error code.
#include <cstdio>
#include <cstring>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

namespace {

int failed(const char *what)
{
    (void)printf("%s failed: %lu\n", what, GetLastError());
    return 1;
}

int hold(const char *name, const char *sharing)
{
    DWORD share = (strchr(sharing, 'r') ? FILE_SHARE_READ : 0) |
                  (strchr(sharing, 'w') ? FILE_SHARE_WRITE : 0) |
                  (strchr(sharing, 'd') ? FILE_SHARE_DELETE : 0);
    HANDLE h = CreateFileA(name, GENERIC_READ, share, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return failed("open");
    (void)printf("held\n");
    (void)fflush(stdout);
    Sleep(INFINITE);
    return 0;
}

int set_dacl(const char *name, const char *sddl)
{
    PSECURITY_DESCRIPTOR sd;
    BOOL present, defaulted;
    PACL dacl;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd,
                                                              nullptr) ||
        !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
        return failed("ConvertStringSecurityDescriptorToSecurityDescriptor");
    DWORD error = SetNamedSecurityInfoA(const_cast<char *>(name), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
    SetLastError(error);
    return error == ERROR_SUCCESS ? 0 : failed("SetNamedSecurityInfo");
}

int links(const char *name)
{
    HANDLE h = CreateFileA(name, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return failed("open");
    BY_HANDLE_FILE_INFORMATION info;
    bool known = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!known)
        return failed("GetFileInformationByHandle");
    (void)printf("%lu\n", info.nNumberOfLinks);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "hold") == 0)
        return hold(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "rename") == 0)
        return MoveFileExA(argv[2], argv[3], 0) ? 0 : failed("MoveFileEx");
    if (argc == 4 && strcmp(argv[1], "set-dacl") == 0)
        return set_dacl(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "links") == 0)
        return links(argv[2]);
    (void)fprintf(stderr, "usage: windows_helper hold|rename|set-dacl|links ...\n");
    return 2;
}
