/*
 * A WindowsGlue for tests. Package identity, activation kind and the result of running a program
 * are scripted fields, and each run is recorded. The registry is a private list of keys, each with
 * a full backslash-separated path. Registry reads and writes go through that list under the mutex;
 * tests fill it with add_key and read results back with value and listings. before_listing and
 * refused_writes shape what later registry calls see.
 */
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "platform/windows_glue.h"

namespace orlavine::platform::fake {

class FakeWindowsGlue final : public WindowsGlue {
public:
    struct Run {
        std::filesystem::path program;
        std::vector<std::string> args;
    };

    // A registry value: a string or a DWORD.
    struct RegistryValue {
        std::optional<std::string> text;
        std::optional<std::uint32_t> dword;
        bool operator==(const RegistryValue&) const = default;
    };
    // The keys in the order their subkeys are listed, each with its values.
    struct RegistryKey {
        std::string path;
        std::map<std::string, RegistryValue> values;
    };

    std::optional<std::string> package_name;
    // By default the activation kind is the error "not packaged", so code under test sees an
    // unpackaged process until a test sets a number.
    std::expected<std::uint32_t, std::string> activation = std::unexpected(std::string("not packaged"));
    std::expected<int, std::string> run_result = 0;

    std::vector<Run> runs;

    std::optional<std::string> package_full_name() override { return package_name; }
    std::expected<std::uint32_t, std::string> activation_kind() override { return activation; }
    std::expected<int, std::string> run_and_wait(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) override {
        // Every call is recorded, whatever its arguments, and all calls get the same scripted
        // result.
        runs.push_back({program, args});
        return run_result;
    }

    // Registry scripts: the keys that exist (a parent must be listed for its
    // subkeys to be seen), a hook called before every subkey listing (it may
    // change the keys, as the system would between two attempts), and keys
    // whose writes fail.
    std::function<void(std::vector<RegistryKey>& keys)> before_listing;
    // Matched against the exact key path. The key must also exist, since a missing key fails first
    // with "key not found".
    std::vector<std::string> refused_writes;

    // Appends without checking for duplicates. find returns the first key with a path, so a second
    // add_key of the same path is never read.
    void add_key(std::string path, std::map<std::string, RegistryValue> values = {}) {
        std::lock_guard guard(lock_);
        keys_.push_back({std::move(path), std::move(values)});
    }
    std::optional<RegistryValue> value(const std::string& key, const std::string& name) {
        std::lock_guard guard(lock_);
        auto* k = find(key);
        if (!k || !k->values.contains(name)) return std::nullopt;
        return k->values.at(name);
    }
    int listings() {
        std::lock_guard guard(lock_);
        return listings_;
    }

    std::expected<std::vector<std::string>, std::string> registry_subkeys(const std::string& key) override {
        std::lock_guard guard(lock_);
        // Counts every call, including those that fail. The hook runs before the key is looked up,
        // so it can create or remove the very key being listed.
        ++listings_;
        if (before_listing) before_listing(keys_);
        if (!find(key)) return std::unexpected(std::string("key not found"));
        std::vector<std::string> names;
        // Only direct children are listed. For example, with keys "A", "A\B" and "A\B\C", listing
        // "A" gives just "B", because "B\C" holds another backslash after the prefix.
        const std::string prefix = key + "\\";
        for (const auto& k : keys_)
            if (k.path.starts_with(prefix) && k.path.find('\\', prefix.size()) == std::string::npos)
                names.push_back(k.path.substr(prefix.size()));
        return names;
    }
    std::expected<std::string, std::string> registry_string(const std::string& key,
                                                            const std::string& value) override {
        std::lock_guard guard(lock_);
        auto* k = find(key);
        if (!k) return std::unexpected(std::string("key not found"));
        auto it = k->values.find(value);
        // A value that holds only a DWORD counts as not found here.
        if (it == k->values.end() || !it->second.text) return std::unexpected(std::string("value not found"));
        return *it->second.text;
    }
    std::expected<void, std::string> set_registry_dword(const std::string& key, const std::string& value,
                                                        std::uint32_t data) override {
        std::lock_guard guard(lock_);
        auto* k = find(key);
        if (!k) return std::unexpected(std::string("key not found"));
        if (std::find(refused_writes.begin(), refused_writes.end(), key) != refused_writes.end())
            return std::unexpected(std::string("access denied"));
        // Creates or overwrites the value and clears any text it had, so registry_string reports
        // it as not found afterwards.
        k->values[value] = RegistryValue{.text = std::nullopt, .dword = data};
        return {};
    }

private:
    // Compares whole paths exactly and with case, returning the first match.
    RegistryKey* find(const std::string& path) {
        for (auto& k : keys_)
            if (k.path == path) return &k;
        return nullptr;
    }

    std::mutex lock_;
    std::vector<RegistryKey> keys_;
    int listings_ = 0;
};

}  // namespace orlavine::platform::fake
