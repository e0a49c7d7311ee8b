# Imported targets for the system libraries the packages use. Packages link
# these names; nothing else in the tree calls find_package.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
if(TAVREL_TESTS OR TAVREL_FUZZ)
  find_package(GTest REQUIRED)
endif()
if(TAVREL_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_package(PkgConfig REQUIRED)

# Howard Hinnant's date/tz (GCC 12 has no chrono time-zone database); it
# reads the system tzdata.
find_package(date REQUIRED)
add_library(tavrel_dep_date INTERFACE)
target_link_libraries(tavrel_dep_date INTERFACE date::date date::date-tz)

find_package(Boost 1.81 REQUIRED COMPONENTS url)
add_library(tavrel_dep_boost INTERFACE)
target_link_libraries(tavrel_dep_boost INTERFACE Boost::headers Boost::url Threads::Threads)
target_compile_definitions(tavrel_dep_boost INTERFACE BOOST_ASIO_NO_DEPRECATED)

foreach(dep IN ITEMS libsodium libsrtp2 usrsctp libqrencode libturbojpeg libpng libzip opus pugixml libsystemd avahi-client
        libnghttp2)
  pkg_check_modules(${dep} IMPORTED_TARGET ${dep})
  if(${dep}_FOUND)
    add_library(tavrel_dep_${dep} ALIAS PkgConfig::${dep})
  endif()
endforeach()
