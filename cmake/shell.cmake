# The windowed application: the web-view shell (GTK 4, WebKitGTK 6.0), the built-in configuration
# with the embedded front end and the icons, start-up, and the `ostrilo` executable.

pkg_check_modules(OSTRILO_GTK REQUIRED IMPORTED_TARGET gtk4 gtk4-x11 webkitgtk-6.0 x11)
pkg_check_modules(OSTRILO_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(OSTRILO_BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(OSTRILO_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
find_program(OSTRILO_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(OSTRILO_PNG2ICNS png2icns REQUIRED)

option(OSTRILO_DEV_SERVER "Load the page from the front end's development server on port 1420 instead of the embedded files" OFF)
set(OSTRILO_FRONTEND "auto" CACHE STRING
    "The page to embed: auto (frontend/ once it has a package.json, else a placeholder page) or placeholder")
set_property(CACHE OSTRILO_FRONTEND PROPERTY STRINGS auto placeholder)

set(ostrilo_generated ${CMAKE_BINARY_DIR}/generated)

# The build-time generator of the embedded files and the raw window icon.
add_executable(ostrilo-embed tools/embed.cpp)
target_link_libraries(ostrilo-embed PRIVATE PkgConfig::OSTRILO_BROTLIENC PkgConfig::OSTRILO_PIXBUF OpenSSL::Crypto)

# ---- the front end ----------------------------------------------------------------------------
set(frontend_dir ${PROJECT_SOURCE_DIR}/frontend)
# Globbed with CONFIGURE_DEPENDS so that a package.json that appears later re-configures the build.
file(GLOB frontend_package CONFIGURE_DEPENDS ${frontend_dir}/package.json)
if(OSTRILO_FRONTEND STREQUAL "auto" AND frontend_package)
    set(ostrilo_page_dir ${frontend_dir}/dist)
    file(GLOB_RECURSE frontend_inputs CONFIGURE_DEPENDS ${frontend_dir}/src/* ${frontend_dir}/public/*)
    file(GLOB frontend_configs CONFIGURE_DEPENDS ${frontend_dir}/*.json ${frontend_dir}/*.ts ${frontend_dir}/*.js
         ${frontend_dir}/*.mjs ${frontend_dir}/*.html)
    add_custom_command(
        OUTPUT ${ostrilo_generated}/frontend.stamp
        COMMAND ${PROJECT_SOURCE_DIR}/tools/build_frontend.sh ${frontend_dir} ${ostrilo_generated}/frontend.stamp
        DEPENDS ${frontend_inputs} ${frontend_configs} ${PROJECT_SOURCE_DIR}/tools/build_frontend.sh
        COMMENT "Building the front end (npm run build)"
        USES_TERMINAL VERBATIM)
    set(page_depends ${ostrilo_generated}/frontend.stamp)
else()
    set(ostrilo_page_dir ${PROJECT_SOURCE_DIR}/src/config/placeholder)
    file(GLOB_RECURSE page_depends CONFIGURE_DEPENDS ${ostrilo_page_dir}/*)
endif()

add_custom_command(
    OUTPUT ${ostrilo_generated}/config/embedded_assets.cpp
    COMMAND ostrilo-embed assets ${ostrilo_page_dir} ${ostrilo_generated}/config/embedded_assets.cpp
    DEPENDS ostrilo-embed ${page_depends}
    COMMENT "Embedding the page from ${ostrilo_page_dir}"
    VERBATIM)
add_custom_target(ostrilo_page DEPENDS ${ostrilo_generated}/config/embedded_assets.cpp)

# ---- the icons, rendered from the logo --------------------------------------------------------
set(logo_svg ${PROJECT_SOURCE_DIR}/src/config/icons/logo.svg)
set(ostrilo_icons_dir ${CMAKE_BINARY_DIR}/icons)
set(icon_outputs)
set(icns_inputs)
foreach(entry "32x32.png:32" "128x128.png:128" "128x128@2x.png:256" "icon_16.png:16" "icon_48.png:48"
              "icon_512.png:512" "icon_1024.png:1024")
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 name)
    list(GET entry 1 size)
    add_custom_command(
        OUTPUT ${ostrilo_icons_dir}/${name}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${ostrilo_icons_dir}
        COMMAND ${OSTRILO_RSVG_CONVERT} --width ${size} --height ${size} --keep-aspect-ratio
                --output ${ostrilo_icons_dir}/${name} ${logo_svg}
        DEPENDS ${logo_svg}
        VERBATIM)
    list(APPEND icon_outputs ${ostrilo_icons_dir}/${name})
    list(APPEND icns_inputs ${ostrilo_icons_dir}/${name})
endforeach()
add_custom_command(
    OUTPUT ${ostrilo_icons_dir}/icon.icns
    COMMAND ${OSTRILO_PNG2ICNS} ${ostrilo_icons_dir}/icon.icns ${icns_inputs} > /dev/null
    DEPENDS ${icns_inputs}
    VERBATIM)
add_custom_command(
    OUTPUT ${ostrilo_generated}/config/window_icon.cpp
    COMMAND ostrilo-embed rgba ${ostrilo_icons_dir}/32x32.png ${ostrilo_generated}/config/window_icon.cpp
    DEPENDS ostrilo-embed ${ostrilo_icons_dir}/32x32.png
    VERBATIM)
add_custom_target(ostrilo_icons DEPENDS ${icon_outputs} ${ostrilo_icons_dir}/icon.icns)

# ---- the shell library and the program --------------------------------------------------------
file(GLOB_RECURSE shell_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/shell/*.cpp ${PROJECT_SOURCE_DIR}/src/config/*.cpp)
add_library(ostrilo_shell STATIC ${shell_sources} ${PROJECT_SOURCE_DIR}/src/lib.cpp
            ${ostrilo_generated}/config/embedded_assets.cpp ${ostrilo_generated}/config/window_icon.cpp)
target_include_directories(ostrilo_shell PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ostrilo_shell PUBLIC ostrilo_commands PkgConfig::OSTRILO_GTK PkgConfig::OSTRILO_BROTLIDEC)
if(OSTRILO_DEV_SERVER)
    target_compile_definitions(ostrilo_shell PRIVATE OSTRILO_DEV_SERVER)
endif()
add_dependencies(ostrilo_shell ostrilo_icons)

add_executable(ostrilo ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(ostrilo PRIVATE ostrilo_shell)

# The shell's tests start the real program.
function(ostrilo_shell_test_dependencies)
    if(TARGET shell_tests)
        add_dependencies(shell_tests ostrilo)
    endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL ostrilo_shell_test_dependencies)

# ---- the start-up benchmark's programs --------------------------------------------------------
if(OSTRILO_BUILD_BENCH)
    # The application with the measuring probe injected; the delivered program has none.
    add_executable(ostrilo-startup-probe ${PROJECT_SOURCE_DIR}/bench/startup/probe.cpp)
    target_link_libraries(ostrilo-startup-probe PRIVATE ostrilo_shell)
    # A bare WebKitGTK program that shows the same page, as the baseline.
    add_executable(ostrilo-startup-bare ${PROJECT_SOURCE_DIR}/bench/startup/bare.cpp)
    target_link_libraries(ostrilo-startup-bare PRIVATE PkgConfig::OSTRILO_GTK)
    target_compile_definitions(ostrilo-startup-bare PRIVATE OSTRILO_PAGE_DIR="${ostrilo_page_dir}")
    add_dependencies(ostrilo-startup-bare ostrilo_page)  # the page is built by then

    # bench/ is added after this file: once it is, make its driver build the two programs.
    function(ostrilo_startup_bench_dependencies)
        if(TARGET bench_startup)
            add_dependencies(bench_startup ostrilo-startup-probe ostrilo-startup-bare)
        endif()
    endfunction()
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL ostrilo_startup_bench_dependencies)
endif()
