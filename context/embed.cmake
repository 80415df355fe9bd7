# Build step of the embedded front end (run with cmake -P): builds web/ when it can, then
# generates the embedded-file table from its output (or from the placeholder page).
#   -DWEB_DIR= -DWEB_OUT= -DPLACEHOLDER= -DOVERRIDE= -DGEN= -DOUT= -DAPI_URL= -DNPM=
# The front end's build goes to WEB_OUT (in the build folder; ORVANE_WEB_OUT tells Vite).
set(source_dir "${PLACEHOLDER}")
if(OVERRIDE)
  set(source_dir "${OVERRIDE}")
elseif(EXISTS "${WEB_DIR}/package.json")
  if(NOT EXISTS "${WEB_DIR}/node_modules")
    message(STATUS "front end: ${WEB_DIR}/node_modules is missing (scripts/setup installs it); embedding the placeholder page")
  elseif(NOT NPM)
    message(STATUS "front end: npm not found; embedding the placeholder page")
  else()
    message(STATUS "front end: npm run build in ${WEB_DIR}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env "ORVANE_WEB_OUT=${WEB_OUT}" "${NPM}" run build
                    WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE built)
    if(NOT built EQUAL 0)
      message(FATAL_ERROR "front end: npm run build failed (${built})")
    endif()
    set(source_dir "${WEB_OUT}")
  endif()
endif()
execute_process(COMMAND "${GEN}" "${source_dir}" "${OUT}" "${API_URL}" RESULT_VARIABLE generated)
if(NOT generated EQUAL 0)
  message(FATAL_ERROR "front end: embedding ${source_dir} failed")
endif()
