#pragma once

#include "devbackend/common.hpp"

// Object storage under /storage/v1/object/ with the one private bucket `snapshots`: a signed-in
// user uploads into and reads from the folder named after their own id only, and the service
// answers every refusal with HTTP 400 and the real status as a text in the body.
namespace ostrilo::devbackend {

inline constexpr const char* snapshot_bucket = "snapshots";

// `call.segments` starts with "storage", "v1". Takes `store.mutex` itself.
Reply handle_storage(Store& store, const Call& call);

// Stores an object directly, without the name and ownership rules of an upload; replaces one of
// the same name. Call with `store.mutex` held.
Result<void> put_object(Store& store, std::string_view bucket, std::string_view name, std::string_view bytes,
                        std::string_view content_type);

} // namespace ostrilo::devbackend
