/*
 * Runs python3 three times, independently, so a missing pip still leaves the interpreter version.
 */
#include "scanner/python.hpp"

#include "scanner/runners.hpp"

namespace ostrilo::scanner {

boost::asio::awaitable<PythonInfo> scan_python()
{
    PythonInfo info;
    info.python_version = python3_stdout({"--version"});
    info.pip_version = python3_stdout({"-m", "pip", "--version"});
    // Each freeze line, such as name==1.2.3, is kept as written.
    if (auto freeze = python3_stdout({"-m", "pip", "list", "--format=freeze"})) info.packages = output_lines(*freeze);
    co_return info;
}

} // namespace ostrilo::scanner
