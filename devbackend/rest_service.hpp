#pragma once

#include "devbackend/common.hpp"

// The REST interface under /rest/v1/ over the tables `devices` and `snapshots`, answering as
// PostgREST does in front of the policies of schema.sql: a signed-in user reads and inserts only
// rows of their own; nobody updates or deletes.
namespace ostrilo::devbackend {

// `call.segments` starts with "rest", "v1". Takes `store.mutex` itself.
Reply handle_rest(Store& store, const Call& call);

} // namespace ostrilo::devbackend
