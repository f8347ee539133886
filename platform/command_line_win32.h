// Windows passes a program its arguments as one command line, which the C
// runtime of the started program splits again. Shared by host_io_win32.cpp
// and worker_process_win32.cpp.
#pragma once

#include <string>

// The command line that the C runtime's parser reads back as `arguments`
// (argv style, ending in a null), each unchanged: quoted when it holds a
// blank or a quote, with the backslashes before a quote doubled.
std::string command_line(const char* const* arguments);
