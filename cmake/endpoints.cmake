# The web service's and the object store's addresses, written once in the front end's
# endpoints.json and handed to the C++ side as a generated header (endpoints.hpp).
set(endpoints_file ${CMAKE_SOURCE_DIR}/web/src/config/endpoints.json)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${endpoints_file})
file(READ ${endpoints_file} endpoints_json)

function(orvane_origin_of url out)
  string(REGEX MATCH "^[a-z]+://[^/?#]+" origin "${url}")
  if(NOT origin)
    message(FATAL_ERROR "endpoints.json: ${url} is no address")
  endif()
  set(${out} "${origin}" PARENT_SCOPE)
endfunction()

string(JSON ORVANE_PRODUCTION_API_URL GET "${endpoints_json}" productionApiUrl)
string(JSON ORVANE_STAGING_API_URL GET "${endpoints_json}" stagingApiUrl)
string(JSON ORVANE_STORAGE_GLOBAL_HOST GET "${endpoints_json}" storageGlobalBucketHost)
string(JSON regional GET "${endpoints_json}" storageRegionalBucketHost)
orvane_origin_of("${ORVANE_PRODUCTION_API_URL}" ORVANE_PRODUCTION_API_ORIGIN)
orvane_origin_of("${ORVANE_STAGING_API_URL}" ORVANE_STAGING_API_ORIGIN)

string(JSON region_count LENGTH "${endpoints_json}" storageRegions)
set(ORVANE_STORAGE_REGIONAL_HOSTS "")
math(EXPR last "${region_count} - 1")
foreach(i RANGE ${last})
  string(JSON region GET "${endpoints_json}" storageRegions ${i})
  string(REPLACE "{region}" "${region}" host "${regional}")
  string(APPEND ORVANE_STORAGE_REGIONAL_HOSTS "    \"${host}\",\n")
endforeach()

configure_file(${CMAKE_SOURCE_DIR}/cmake/endpoints.hpp.in ${CMAKE_BINARY_DIR}/generated/endpoints.hpp @ONLY)

# Only the few files that read the addresses see the generated header.
add_library(orvane_endpoints INTERFACE)
target_include_directories(orvane_endpoints INTERFACE ${CMAKE_BINARY_DIR}/generated)
