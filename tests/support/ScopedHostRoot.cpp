/*
 * Gives a test a private folder as KW_HOST_ROOT and can run chosen tests again in a new process.
 * The constructor makes the folder and saves the variable's old value; the destructor puts the
 * variable back before it deletes the tree. The environment belongs to the whole process, so
 * holders that overlap must end in the reverse order of their making. A rerun starts the same
 * executable with a marker variable, by which the child recognises itself.
 */
#include "support/ScopedHostRoot.h"

#include <ftw.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/KwProcess.h"

namespace kwtest {

namespace {

const char kChildMarker[] = "KW_TEST_IN_CHILD";

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    // An entry that has already vanished counts as removed, so the walk goes on when something
    // else deletes files beside it.
    return ::remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace

ScopedHostRoot::ScopedHostRoot() : m_hadOld(false)
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kwhost-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr)
        m_path = buffer.data();

    const char* old = getenv("KW_HOST_ROOT");
    if (old != nullptr) {
        // Kept apart from the value, because a variable set to empty must come back as empty and
        // not be unset.
        m_hadOld = true;
        m_old = old;
    }
    setenv("KW_HOST_ROOT", m_path.c_str(), 1);
}

ScopedHostRoot::~ScopedHostRoot()
{
    if (m_hadOld)
        setenv("KW_HOST_ROOT", m_old.c_str(), 1);
    else
        unsetenv("KW_HOST_ROOT");
    if (!m_path.empty())
        RemoveTree(m_path);
}

std::string ScopedHostRoot::Sub(const std::string& relative) const
{
    return m_path + "/" + relative;
}

bool RemoveTree(const std::string& path)
{
    // FTW_DEPTH visits a folder after its contents, as remove fails on a folder that still holds
    // something. The walk's result is not used; the check below decides.
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return access(path.c_str(), F_OK) != 0;
}

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int RunTestsInChild(const std::string& filter, const std::map<std::string, std::string>& env,
                    std::string* output)
{
    char self[4096];
    // readlink adds no terminator, so one byte of the buffer is kept for it.
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0)
        return -1;
    self[length] = '\0';

    KwProcessOptions options;
    options.env.push_back(std::string(kChildMarker) + "=1");
    for (std::map<std::string, std::string>::const_iterator it = env.begin(); it != env.end(); ++it)
        options.env.push_back(it->first + "=" + it->second);
    // Tests whose names begin with DISABLED_ run here too, if the filter selects them.
    std::vector<std::string> argv = {self, "--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"};
    std::string out;
    std::string err;
    int status = KwProcess::Run(argv, options, &out, &err);
    if (output != nullptr)
        *output = out + err;
    return status;
}

bool InChild()
{
    const char* marker = getenv(kChildMarker);
    return marker != nullptr && *marker == '1';
}

}  // namespace kwtest
