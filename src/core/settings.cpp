/*
 * Fills the four build-time strings from macros the build defines; the two paths keep their
 * defaults.
 */
#include "core/settings.hpp"

namespace ostrilo {

Settings build_settings()
{
    return Settings{
        .backend_url = OSTRILO_BACKEND_URL,
        .api_key = OSTRILO_PUBLISHABLE_KEY,
        .installer_url = OSTRILO_INSTALLER_URL,
        .installer_digest = OSTRILO_INSTALLER_DIGEST,
    };
}

} // namespace ostrilo
