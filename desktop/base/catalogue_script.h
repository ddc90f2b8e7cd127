#pragma once
// The generated catalogue script (the same bytes as the pages' i18n-data.js),
// compiled into the program.

#include <string_view>

namespace orlavine::desktop {

std::string_view i18n_catalogue_script();

}  // namespace orlavine::desktop
