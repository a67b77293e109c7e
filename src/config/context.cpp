/*
 * Builds the fixed application context: product identity, one main window, where the front end is
 * loaded from, icons, package details, the embedded files with their script digests, and one
 * capability from which the access list is resolved. `context_thread_main` runs the same build on
 * another thread and leaves the result in the handoff it is given, which the waiting thread then
 * takes.
 */
#include "config/context.hpp"

#include "config/embedded.hpp"

namespace ostrilo::config {

shell::AppContext build_context()
{
    shell::AppContext context;
    context.identity = {.product_name = "Ostrilo", .version = "0.1.0", .identifier = "com.ostrilo.app"};

    shell::WindowConfig main_window;
    main_window.label = "main";
    main_window.title = "Ostrilo";
    main_window.url = "index.html";
    main_window.inner_size = {1200, 800};
    main_window.min_inner_size = shell::LogicalSize{960, 640};
    context.windows.push_back(std::move(main_window));

    context.frontend.dist_dir = "../frontend/dist";
    context.frontend.dev_url = "http://127.0.0.1:1420/";
#ifdef OSTRILO_DEV_SERVER
    // Only builds that define OSTRILO_DEV_SERVER set this flag; otherwise it keeps the default of
    // the front-end settings.
    context.frontend.use_dev_server = true;
#endif

    context.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns"};
    // The default icon is `window_icon_size` pixels square, built from the embedded RGBA bytes.
    context.default_window_icon = shell::RgbaImage{window_icon_size, window_icon_size, window_icon_rgba()};

    context.package = {.name = "Ostrilo",
                       .version = "0.1.0",
                       .authors = "Kavenor",
                       .description = "Kavenor - Workspace Restoration for Developers",
                       .package_name = "Ostrilo"};

    context.assets = shell::Assets(embedded_files());
    // Each embedded script digest is added to the context's script hashes in the generated order.
    for (std::string_view hash : embedded_script_hashes()) context.script_hashes.emplace_back(hash);

    context.capabilities.push_back({.identifier = "default",
                                    .description = "The shell's default commands for the main window",
                                    .windows = {"main"},
                                    .permissions = {"core:default"}});
    // Resolved only after the capability is pushed, so the access list covers the default
    // capability and the main window.
    context.acl = shell::ResolvedAcl::resolve(context.capabilities);
    return context;
}

void* context_thread_main(void* handoff)
{
    // Assigning engages the handoff's optional; the handoff must outlive the thread, and the
    // reader must wait for the thread to end before looking at it.
    static_cast<ContextHandoff*>(handoff)->context = build_context();
    return nullptr;
}

} // namespace ostrilo::config
