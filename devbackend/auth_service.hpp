#pragma once

#include "devbackend/common.hpp"

// The authentication service under /auth/v1/: sign-up, password and refresh-token grants, the
// current user and sign-out, with the hosted service's statuses and error bodies.
namespace ostrilo::devbackend {

// `call.segments` starts with "auth", "v1". Takes `store.mutex` itself, and hashes passwords
// outside it.
Reply handle_auth(Store& store, const Call& call);

struct IssuedSession {
    std::string user_id;
    std::string email;
    std::string access_token;
    std::string refresh_token;
};

// Creates a user whose address counts as confirmed and signs it in. Fails when the address is
// taken or not an address.
Result<IssuedSession> create_confirmed_user(Store& store, std::string email, std::string_view password);

} // namespace ostrilo::devbackend
