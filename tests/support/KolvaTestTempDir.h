// A fresh temporary folder per test, removed with everything in it at the end, and
// small file helpers for tests. Tests run in parallel, so every test makes its own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <time.h>

class KolvaTestTempDir {
public:
    KolvaTestTempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    KolvaTestTempDir(const KolvaTestTempDir&) = delete;
    KolvaTestTempDir& operator=(const KolvaTestTempDir&) = delete;
    ~KolvaTestTempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

inline std::string s_readTextFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void s_writeTextFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Sets or unsets an environment variable for the life of the scope.
class KolvaScopedEnv {
public:
    KolvaScopedEnv(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name)) {
            m_had = true;
            m_old = old;
        }
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    KolvaScopedEnv(const KolvaScopedEnv&) = delete;
    KolvaScopedEnv& operator=(const KolvaScopedEnv&) = delete;
    ~KolvaScopedEnv()
    {
        if (m_had)
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::string m_old;
    bool m_had = false;
};

// Pins TZ for the scope and makes the C library read it; at the end the old value is
// put back before the library reads it again, so later tests see their own zone.
class KolvaScopedTimeZone {
public:
    explicit KolvaScopedTimeZone(const char* zone)
    {
        m_env.emplace("TZ", zone);
        ::tzset();
    }
    KolvaScopedTimeZone(const KolvaScopedTimeZone&) = delete;
    KolvaScopedTimeZone& operator=(const KolvaScopedTimeZone&) = delete;
    ~KolvaScopedTimeZone()
    {
        m_env.reset();
        ::tzset();
    }

private:
    std::optional<KolvaScopedEnv> m_env;
};
