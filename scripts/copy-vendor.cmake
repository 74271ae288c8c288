# Copies the browser libraries that scripts/install-deps fetched from npm into the served folder.
# A missing node_modules folder is not an error: the front end then lacks only those files.
foreach(lib blueimp-md5/js/md5.min.js mqtt/dist/mqtt.esm.js)
  if(EXISTS ${SRC}/node_modules/${lib})
    file(COPY ${SRC}/node_modules/${lib} DESTINATION ${DST}/vendor)
  endif()
endforeach()
