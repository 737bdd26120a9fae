# Third-party libraries, all from Debian packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SPDLOG REQUIRED IMPORTED_TARGET spdlog)
pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.4)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 CONFIG QUIET)
find_package(Boost REQUIRED)
find_library(HPDF_LIBRARY hpdf REQUIRED)

if(LARKSPAN_BUILD_GUI)
  pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT2GTK IMPORTED_TARGET webkit2gtk-4.1)
  # The window notices a lost X display through Xlib's I/O error handler.
  pkg_check_modules(X11 IMPORTED_TARGET x11)
  # GModule's flags export every symbol of the program (for GtkBuilder's
  # handlers by name, which the window does not use). Exported, the program's
  # own copies of inline library code (shared_ptr's counts among them) would
  # stand in for WebKit's, code built with other options than WebKit's own.
  foreach(pkg GTK3 WEBKIT2GTK)
    if(TARGET PkgConfig::${pkg})
      get_target_property(opts PkgConfig::${pkg} INTERFACE_LINK_OPTIONS)
      if(opts)
        list(REMOVE_ITEM opts "-Wl,--export-dynamic")
        set_target_properties(PkgConfig::${pkg} PROPERTIES INTERFACE_LINK_OPTIONS "${opts}")
      endif()
    endif()
  endforeach()
  if(NOT GTK3_FOUND OR NOT WEBKIT2GTK_FOUND)
    message(WARNING "GTK 3 / WebKit2GTK 4.1 not found: the desktop window is built without a web view")
  endif()
endif()

if(LARKSPAN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(LARKSPAN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# One interface target that carries every library the modules use.
add_library(larkspan_thirdparty INTERFACE)
target_link_libraries(larkspan_thirdparty INTERFACE
  PkgConfig::SQLITE3 PkgConfig::LIBXML2 PkgConfig::LIBZIP PkgConfig::ZLIB PkgConfig::PCRE2
  PkgConfig::UTF8PROC PkgConfig::OPENSSL PkgConfig::CURL PkgConfig::SPDLOG
  PkgConfig::FMT PkgConfig::LUA nlohmann_json::nlohmann_json Boost::headers Threads::Threads
  ${CMAKE_DL_LIBS})
# The PDF page renderer's libraries (poppler, libturbojpeg, libharu) are
# linked into its own module only (src/larkspan/CMakeLists.txt), which the
# worker loads when it renders a PDF.
target_compile_definitions(larkspan_thirdparty INTERFACE
  SPDLOG_FMT_EXTERNAL PCRE2_CODE_UNIT_WIDTH=8)
