#pragma once
// Parameter packages as a test reads and edits them: the newest one the
// service saved, a file of it, and the unpacked tree of one, changed by hand
// and sealed again so that it passes every check the loader makes.
#include <string>

namespace zelvotest {

// The path of the package named "<time>_idx<N>.zip" with the highest N in
// `dir`, or "" when there is none.
std::string newestParamPackage(const std::string& dir);

// The text of the first file of `package` whose name begins with `prefix`
// ("monitorParam"), unpacked under `scratch` (emptied first); "" when the
// package or the file cannot be read.
std::string paramPackageFile(const std::string& package, const std::string& prefix, const std::string& scratch);

// Renames every JSON file of the unpacked package `tree` to the CRC of what
// it holds now and writes a new profile with the tree's MD5. False when the
// profile could not be written.
bool sealPackageTree(const std::string& tree);

}  // namespace zelvotest
