// Stands in for a system program (netsh) in the installer's test: appends its own command line,
// as UTF-8, to the file TARNEL_RECORD names, and succeeds.
#include <windows.h>

#include <cstdio>
#include <string>

int main()
{
    wchar_t file[MAX_PATH] = {};
    if (::GetEnvironmentVariableW(L"TARNEL_RECORD", file, MAX_PATH) == 0)
        return 1;
    const wchar_t* line = ::GetCommandLineW();
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), size, nullptr, nullptr);
    std::FILE* out = ::_wfopen(file, L"ab");
    if (out == nullptr)
        return 1;
    std::fprintf(out, "%s\n", text.c_str());
    std::fclose(out);
    return 0;
}
