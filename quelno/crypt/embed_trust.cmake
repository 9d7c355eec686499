# The post-build step that puts the publisher's certificate store (and any extra
# trusted root) into an executable, like code signing. Without it every package
# fails verification with status 1.
#
#   brennamor_embed_certificate_store(<target> [STORE <file>] [ROOT <file>])
#
# STORE defaults to BRENNAMOR_PUBLISHER_CERTIFICATE_STORE (a PKCS #7
# certificates-only bundle, DER or PEM, or PEM certificates and CRLs), ROOT to
# BRENNAMOR_EXTRA_TRUSTED_ROOT (PEM; trusted beside the system's roots). With
# no store configured the target is left as it is. With
# BRENNAMOR_REQUIRE_STRONG_SIGNATURE (on by default) the embedded trust also
# carries the policy that every package needs a valid strong-signature block
# naming a release not older than the one being updated. The step runs the
# package tool (`bpk embed-certs`), so call it only where tools/ is built. A
# cross build runs a bpk built for the build host (BRENNAMOR_HOST_BPK), never
# the target's own under an emulator.
set(BRENNAMOR_PUBLISHER_CERTIFICATE_STORE "" CACHE FILEPATH
  "Publisher's certificate store to embed into the updater executable")
set(BRENNAMOR_EXTRA_TRUSTED_ROOT "" CACHE FILEPATH
  "Extra root certificate (PEM) trusted beside the system's roots")
set(BRENNAMOR_HOST_BPK "" CACHE FILEPATH
  "The package tool built for the build host, which a cross build embeds the store with")
option(BRENNAMOR_REQUIRE_STRONG_SIGNATURE
  "The embedded trust demands a valid strong-signature block in every package" ON)

function(brennamor_embed_certificate_store target)
  cmake_parse_arguments(E "" "STORE;ROOT" "" ${ARGN})
  if(NOT E_STORE)
    set(E_STORE "${BRENNAMOR_PUBLISHER_CERTIFICATE_STORE}")
  endif()
  if(NOT E_ROOT)
    set(E_ROOT "${BRENNAMOR_EXTRA_TRUSTED_ROOT}")
  endif()
  if(NOT E_STORE)
    message(STATUS "${target}: no publisher certificate store configured; it will refuse every package")
    return()
  endif()
  set(root_arguments "")
  if(BRENNAMOR_REQUIRE_STRONG_SIGNATURE)
    set(root_arguments --require-strong-signature)
  endif()
  if(E_ROOT)
    list(APPEND root_arguments --root "${E_ROOT}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${E_ROOT}")
  endif()
  if(CMAKE_CROSSCOMPILING)
    if(NOT BRENNAMOR_HOST_BPK)
      message(FATAL_ERROR "${target}: embedding a certificate store in a cross build needs "
        "BRENNAMOR_HOST_BPK, the bpk of a build for this host")
    endif()
    set(tool "${BRENNAMOR_HOST_BPK}")
  else()
    set(tool $<TARGET_FILE:bpk>)
    add_dependencies(${target} bpk)
  endif()
  # A changed store relinks the target, which runs the step again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${E_STORE}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${tool} embed-certs $<TARGET_FILE:${target}> --store "${E_STORE}" ${root_arguments}
    COMMENT "Embedding the publisher's certificate store into ${target}"
    VERBATIM)
endfunction()
