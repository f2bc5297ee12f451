// Which pages the shell serves: the application's own origin, and the
// development server's in development mode. Only such a page may call
// commands, and the web view may not navigate anywhere else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/config.h"

namespace qm::desktop {

// The address the window opens: the embedded page, or the development server.
std::string start_uri(const AppConfig& config);

// True when `uri` belongs to a page the application trusts: exactly the
// origin followed by "/" and a path (or nothing), compared as bytes.
bool is_trusted_page(std::string_view uri, const AppConfig& config);

// The origins of those pages, as a page's `self.origin` names them: the
// application's, and the development server's in development mode.
std::vector<std::string> trusted_origins(const AppConfig& config);

}  // namespace qm::desktop
