# The da backend's interface declarations (src/opcda/access/da/da_interfaces.idl) compiled into
# <out>/opcda/access/da/da_interfaces.h, plus the IID definitions, the proxy/stub code and its
# dlldata.c for a proxy/stub DLL. mingw-w64 builds use Wine's widl (Debian wine64-tools) with the
# base IDL files of Debian's libwine-dev; MSVC builds the Windows SDK's midl.
#   od_da_idl(<out> <var>): sets <var>_HEADER, <var>_IID, <var>_PROXY, <var>_DLLDATA.
set(OD_DA_IDL ${CMAKE_CURRENT_LIST_DIR}/../src/opcda/access/da/da_interfaces.idl)
get_filename_component(OD_DA_IDL ${OD_DA_IDL} ABSOLUTE)

function(od_da_idl out var)
  set(dir ${out}/opcda/access/da)
  file(MAKE_DIRECTORY ${dir})
  set(header ${dir}/da_interfaces.h)
  set(iid ${dir}/da_interfaces_i.c)
  set(proxy ${dir}/da_interfaces_p.c)
  set(dlldata ${dir}/dlldata.c)
  if(MSVC)
    find_program(OD_MIDL midl REQUIRED)
    add_custom_command(
      OUTPUT ${header} ${iid} ${proxy} ${dlldata}
      COMMAND ${OD_MIDL} /nologo /env x64 /Oicf /out ${dir} /h da_interfaces.h
              /iid da_interfaces_i.c /proxy da_interfaces_p.c /dlldata dlldata.c ${OD_DA_IDL}
      DEPENDS ${OD_DA_IDL}
      COMMENT "midl da_interfaces.idl")
  else()
    find_program(OD_WIDL NAMES widl x86_64-w64-mingw32-widl PATHS /usr/lib/wine REQUIRED
                 NO_CMAKE_FIND_ROOT_PATH)
    set(OD_WIDL_INCLUDE /usr/include/wine/wine/windows CACHE PATH "oaidl.idl and the base IDL files")
    # -Oif: interpreted stubs, the marshalling done by rpcrt4 from format strings.
    add_custom_command(
      OUTPUT ${header} ${iid} ${proxy}
      COMMAND ${OD_WIDL} --win64 -Oif -I ${OD_WIDL_INCLUDE} -h -H ${header} -u -U ${iid} -p -P
              ${proxy} ${OD_DA_IDL}
      DEPENDS ${OD_DA_IDL}
      COMMENT "widl da_interfaces.idl")
    add_custom_command(
      OUTPUT ${dlldata}
      COMMAND ${OD_WIDL} --dlldata-only -o ${dlldata} da_interfaces
      COMMENT "widl dlldata.c")
  endif()
  set(${var}_HEADER ${header} PARENT_SCOPE)
  set(${var}_IID ${iid} PARENT_SCOPE)
  set(${var}_PROXY ${proxy} PARENT_SCOPE)
  set(${var}_DLLDATA ${dlldata} PARENT_SCOPE)
endfunction()
