// Process start-up of the uploader.
#include <fmt/format.h>

#include <cstdio>

#include "shared/paths.hpp"

int main() {
    auto dir = orvane::get_app_data_dir();
    if (!dir) {
        fmt::print(stderr, "{}\n", dir.error());
        return 1;
    }
    if (auto made = orvane::create_private_dirs(*dir); !made) {
        fmt::print(stderr, "Erro ao criar diretório de dados: {}\n", made.error());
        return 1;
    }
    fmt::print("Orvane Uploader {} — dados em {}\n", ORVANE_VERSION, dir->string());
    return 0;
}
