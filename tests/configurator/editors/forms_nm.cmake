# cmake -DNM=<nm> -DLIB=<libvornconfig.a> -P forms_nm.cmake
# Both channel-editor forms are in the library, each in its own namespace,
# and no form class of that name stands at global scope.
execute_process(COMMAND ${NM} -C ${LIB} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
foreach(ns ui_channelconfig_1 ui_channelconfig_2)
  string(FIND "${symbols}" "${ns}::Ui_Channelconfig::setupUi(QFrame*)" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${ns}::Ui_Channelconfig is not in ${LIB}")
  endif()
endforeach()
string(REGEX MATCH "[ \n]Ui_Channelconfig::[^\n]*" global "${symbols}")
if(global)
  message(FATAL_ERROR "a global form class: ${global}")
endif()
message(STATUS "both forms namespaced")
