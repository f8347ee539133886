#include "platform/worker_process.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/command_line_win32.h"

namespace {

struct handle_closer {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};
using handle_guard = std::unique_ptr<void, handle_closer>;

// A pipe whose ends no child inherits until one is listed for it.
struct pipe_ends {
    handle_guard read;
    handle_guard write;
};

bool make_pipe(pipe_ends& ends) {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, nullptr, 0)) {
        return false;
    }
    ends.read.reset(read);
    ends.write.reset(write);
    return true;
}

// The child's copy of `handle`, inheritable; null when there is none.
handle_guard inheritable_copy(HANDLE handle) {
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return handle_guard(copy);
}

int errno_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_BAD_EXE_FORMAT:
        return ENOEXEC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

// A descriptor of the C runtime that owns `handle` from now on, or -1.
int descriptor_of(handle_guard& handle, int flags) {
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle.get()), flags | _O_BINARY);
    if (fd >= 0) {
        handle.release();
    }
    return fd;
}

// What TerminateProcess leaves as the exit code; Task Manager's "End task"
// leaves the same.
constexpr UINT killed_exit_code = 1;

// Exit codes with the high bit set are the system's status codes for a
// crash (0xC0000005, an access violation) and read best in hexadecimal.
std::string exit_code_words(DWORD code) {
    if (code < 0x80000000u) {
        return "exited with status " + std::to_string(code);
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    return std::string("exited with code ") + hex;
}

// Manual-reset, so that termination_wait sees a request made before it.
HANDLE termination_requested = nullptr;

// Runs on a thread of its own that the system starts. Returning from a
// close, log-off or shut-down event ends the process at once; waiting here
// instead gives the drain what time the system allows before it ends it.
BOOL WINAPI on_console_event(DWORD event) {
    SetEvent(termination_requested);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        Sleep(INFINITE);
    }
    return TRUE;
}

// A worker ignores the keys; the close events end it as they would anyway.
BOOL WINAPI ignore_console_keys(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

}  // namespace

int worker_start(const char* path, const char* const* arguments, worker_process* worker) {
    pipe_ends to_child;
    pipe_ends from_child;
    if (!make_pipe(to_child) || !make_pipe(from_child)) {
        errno = EMFILE;
        return -1;
    }
    // The child's ends become inheritable, and only those three are listed
    // for it, so a worker started at the same time by another thread
    // inherits none of them.
    handle_guard child_error = inheritable_copy(GetStdHandle(STD_ERROR_HANDLE));
    if (!SetHandleInformation(to_child.read.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ||
        !SetHandleInformation(from_child.write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        errno = EMFILE;
        return -1;
    }
    std::vector<HANDLE> inherited = {to_child.read.get(), from_child.write.get()};
    if (child_error != nullptr) {
        inherited.push_back(child_error.get());
    }
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<char> list_memory(list_size);
    const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
        errno = ENOMEM;
        return -1;
    }
    const std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&DeleteProcThreadAttributeList)> list_guard(
        list, DeleteProcThreadAttributeList);
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        errno = EINVAL;
        return -1;
    }
    STARTUPINFOEXA startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = to_child.read.get();
    startup.StartupInfo.hStdOutput = from_child.write.get();
    startup.StartupInfo.hStdError = child_error.get();
    startup.lpAttributeList = list;
    std::string line = command_line(arguments);
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(path, line.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &process)) {
        errno = errno_of(GetLastError());
        return -1;
    }
    CloseHandle(process.hThread);
    handle_guard child(process.hProcess);
    // Without our copies of the child's ends, its end shows as end of file.
    to_child.read.reset();
    from_child.write.reset();
    worker->input = descriptor_of(to_child.write, _O_WRONLY);
    worker->output = descriptor_of(from_child.read, _O_RDONLY);
    if (worker->input < 0 || worker->output < 0) {
        TerminateProcess(child.get(), killed_exit_code);
        for (int* fd : {&worker->input, &worker->output}) {
            if (*fd >= 0) {
                _close(*fd);
                *fd = -1;
            }
        }
        errno = EMFILE;
        return -1;
    }
    worker->id = reinterpret_cast<std::intptr_t>(child.release());
    worker->pid = static_cast<long>(process.dwProcessId);
    return 0;
}

bool fd_write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const int n = _write(fd, data, static_cast<unsigned>(size < INT_MAX ? size : INT_MAX));
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void worker_kill(const worker_process& worker) {
    if (worker.id != 0) {
        TerminateProcess(reinterpret_cast<HANDLE>(worker.id), killed_exit_code);
    }
}

std::string worker_finish(worker_process* worker) {
    for (int* fd : {&worker->input, &worker->output}) {
        if (*fd >= 0) {
            _close(*fd);
            *fd = -1;
        }
    }
    if (worker->id == 0) {
        return "was never started";
    }
    const handle_guard process(reinterpret_cast<HANDLE>(worker->id));
    worker->id = 0;
    DWORD code = 0;
    if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process.get(), &code)) {
        return "can't be waited for: error " + std::to_string(GetLastError());
    }
    return exit_code_words(code);
}

// In the ANSI code page, as the program's arguments and fopen take names: a
// folder whose name that can't hold is given by its short name, where the
// volume keeps those.
std::string own_executable_path() {
    std::wstring wide(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size()));
    if (length == 0 || length >= wide.size()) {
        return {};
    }
    wide.resize(length);
    const auto ansi = [](const std::wstring& text) {
        BOOL lossy = FALSE;
        const int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, &lossy);
        std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
        if (n <= 0 || lossy ||
            WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out.data(), n, nullptr, &lossy) != n || lossy) {
            return std::string();
        }
        out.pop_back();  // the NUL
        return out;
    };
    std::string path = ansi(wide);
    if (path.empty()) {
        std::wstring short_name(32768, L'\0');
        const DWORD n = GetShortPathNameW(wide.c_str(), short_name.data(), static_cast<DWORD>(short_name.size()));
        if (n > 0 && n < short_name.size()) {
            short_name.resize(n);
            path = ansi(short_name);
        }
    }
    return path;
}

// Windows has no SIGPIPE: a write to a pipe whose reader has gone fails.
void termination_capture() {
    termination_requested = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void termination_wait() { WaitForSingleObject(termination_requested, INFINITE); }

void worker_process_setup() {
    SetConsoleCtrlHandler(ignore_console_keys, TRUE);
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
}
