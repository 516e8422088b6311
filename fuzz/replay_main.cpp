// fuzz_replay NAME DIR...: runs the body of the fuzz target NAME over every file in the folders, in
// name order. A failing input aborts the program after its path was printed; a folder that does
// not exist counts as empty.

#include "fuzz_target.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace zeltocal_fuzz {

namespace {

std::map<std::string, Body>& targets()
{
    static std::map<std::string, Body> table;
    return table;
}

std::vector<std::filesystem::path> files_in(std::filesystem::path const& folder)
{
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file() && !it->path().filename().string().starts_with("."))
            out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

bool register_target(char const* name, Body body)
{
    targets().emplace(name, body);
    return true;
}

} // namespace zeltocal_fuzz

int main(int argc, char** argv)
{
    auto const& table = zeltocal_fuzz::targets();
    if (argc < 3 || !table.contains(argv[1])) {
        std::fprintf(stderr, "uso: fuzz_replay NOMBRE CARPETA...\nobjetivos:");
        for (auto const& [name, body] : table)
            std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    auto const body = table.at(argv[1]);
    size_t count = 0;
    for (int i = 2; i < argc; ++i) {
        for (auto const& path : zeltocal_fuzz::files_in(argv[i])) {
            std::ifstream in(path, std::ios::binary);
            std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in.good() && !in.eof()) {
                std::fprintf(stderr, "%s: no se pudo leer\n", path.c_str());
                return 1;
            }
            std::fprintf(stderr, "%s\n", path.c_str());
            body(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size());
            ++count;
        }
    }
    std::printf("%s: %zu entradas\n", argv[1], count);
    return 0;
}
