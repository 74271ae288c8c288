# Copies the browser libraries that scripts/install-deps fetched from npm (SRC: that node_modules
# folder) into the served folder. A missing node_modules folder is not an error: the front end
# then lacks only those files.
foreach(lib blueimp-md5/js/md5.min.js mqtt/dist/mqtt.esm.js uplot/dist/uPlot.esm.js
            uplot/dist/uPlot.min.css)
  if(EXISTS ${SRC}/${lib})
    file(COPY ${SRC}/${lib} DESTINATION ${DST}/vendor)
  endif()
endforeach()
