#pragma once
// The emulated chassis' description of a data root ("<root>/platform/
// chassis.json", platform/EmulatedChassis.h), changed the way a running
// service must meet it: the file is replaced in one step, so the service
// never reads half of it. Header-only: the tests and the benches share it.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvotest {

inline std::string chassisDescriptionPath(const std::string& root) { return root + "/platform/chassis.json"; }

// Changes the description under `root` by `edit`. False when the description
// is not there (`orEmpty` false) or does not parse; with `orEmpty` a missing
// one is edited from the empty description (the default chassis).
inline bool editChassis(const std::string& root, const std::function<void(nlohmann::json&)>& edit,
                        bool orEmpty = false) {
    const std::string path = chassisDescriptionPath(root);
    nlohmann::json description = nlohmann::json::object();
    std::error_code error;
    if (std::filesystem::exists(path, error) || !orEmpty) {
        std::ifstream in(path);
        description = nlohmann::json::parse(in, nullptr, false);
        if (description.is_discarded()) return false;
    }
    edit(description);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    const std::string temporary = path + ".new";
    std::ofstream(temporary) << description.dump(2);
    std::filesystem::rename(temporary, path, error);
    return !error;
}

}  // namespace zelvotest
