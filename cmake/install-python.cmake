# Part of make install: the Python package where Debian's python3 looks for
# local packages under the prefix (dist-packages; elsewhere site-packages) (or VELMOR_PYTHON_DIR), and velmor-plot and
# velmor-fits beside the programs, each a line that runs its module with that
# directory on the path.
set(dir "${VELMOR_PYTHON_DIR}")
if(NOT dir)
  execute_process(
    COMMAND /usr/bin/python3 -c
            "import sys, sysconfig; p = sys.argv[1]; v = '%d.%d' % sys.version_info[:2]; print(f'{p}/lib/python{v}/dist-packages' if any(x.endswith('/dist-packages') for x in sys.path) else sysconfig.get_path('purelib', 'posix_prefix', {'base': p, 'platbase': p}))"
            "${CMAKE_INSTALL_PREFIX}"
    OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
file(INSTALL "${VELMOR_SOURCE_DIR}/python/velmor" DESTINATION "$ENV{DESTDIR}${dir}"
     PATTERN __pycache__ EXCLUDE)
foreach(tool plot fits)
  set(script "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${VELMOR_BINDIR}/velmor-${tool}")
  file(WRITE "${script}"
       "#!/bin/sh\nPYTHONPATH=\"${dir}\${PYTHONPATH:+:\$PYTHONPATH}\" exec /usr/bin/python3 -m velmor.${tool} \"\$@\"\n")
  file(CHMOD "${script}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  message(STATUS "Installing: ${script}")
endforeach()
message(STATUS "Python package: ${dir}/velmor")
