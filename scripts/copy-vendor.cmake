# Copies the browser libraries that scripts/install-deps fetched from npm into the served folder.
# A missing node_modules folder is not an error: the front end then lacks only those files.
set(MD5_JS ${SRC}/node_modules/blueimp-md5/js/md5.min.js)
if(EXISTS ${MD5_JS})
  file(COPY ${MD5_JS} DESTINATION ${DST}/vendor)
endif()
