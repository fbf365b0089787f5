# The program's identity on the desktop, made at build time from one drawing,
# context/icon.svg:
#   - the configuration's five icon files, in icons/ of the build folder:
#     32x32.png, 128x128.png, 128x128@2x.png (256 px), icon.icns, icon.ico;
#   - the icon at the six sizes of the program's icon group (16, 24, 32, 48,
#     64, 256 px), installed into the hicolor theme, and the same six PNG
#     images in icon.ico;
#   - the window's own 32 x 32 pixels (vm::kWindowIconRgba), compiled into
#     velmarin_context;
#   - the desktop entry, written from the configuration.
# Included from context/CMakeLists.txt once velmarin_context exists.

# A tool the icons cannot be made without; missing, the build stops and names
# the Debian package that brings it.
function(velmarin_require_tool var program package)
  find_program(${var} ${program})
  if(NOT ${var})
    message(FATAL_ERROR "The program's icons cannot be made without ${program}: install the Debian package "
      "${package} (scripts/setup.sh does it).")
  endif()
endfunction()
velmarin_require_tool(VELMARIN_RSVG_CONVERT rsvg-convert librsvg2-bin)
velmarin_require_tool(VELMARIN_PNG2ICNS png2icns icnsutils)
velmarin_require_tool(VELMARIN_ICOTOOL icotool icoutils)
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)

set(icon_source ${CMAKE_CURRENT_SOURCE_DIR}/icon.svg)
set(icon_dir ${PROJECT_BINARY_DIR}/icons)
set(size_dir ${icon_dir}/sizes)
set(icon_group 16 24 32 48 64 256)
set(icns_sizes 16 32 48 128 256 512)
set(all_sizes ${icon_group} ${icns_sizes})
list(REMOVE_DUPLICATES all_sizes)

set(rendered)
foreach(n ${all_sizes})
  add_custom_command(OUTPUT ${size_dir}/${n}.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${size_dir}
    COMMAND ${VELMARIN_RSVG_CONVERT} --width ${n} --height ${n} --format png --output ${size_dir}/${n}.png ${icon_source}
    DEPENDS ${icon_source}
    VERBATIM)
  list(APPEND rendered ${size_dir}/${n}.png)
endforeach()

set(icns_inputs)
foreach(n ${icns_sizes})
  list(APPEND icns_inputs ${size_dir}/${n}.png)
endforeach()
set(ico_args)
set(ico_inputs)
foreach(n ${icon_group})
  list(APPEND ico_args --raw=${size_dir}/${n}.png)  # stored as PNG, as a modern icon group is
  list(APPEND ico_inputs ${size_dir}/${n}.png)
endforeach()

set(icon_files ${icon_dir}/32x32.png ${icon_dir}/128x128.png ${icon_dir}/128x128@2x.png ${icon_dir}/icon.icns
    ${icon_dir}/icon.ico)
add_custom_command(OUTPUT ${icon_files}
  COMMAND ${CMAKE_COMMAND} -E copy ${size_dir}/32.png ${icon_dir}/32x32.png
  COMMAND ${CMAKE_COMMAND} -E copy ${size_dir}/128.png ${icon_dir}/128x128.png
  COMMAND ${CMAKE_COMMAND} -E copy ${size_dir}/256.png ${icon_dir}/128x128@2x.png
  # png2icns tells of every image it stores; only its failure matters.
  COMMAND sh -c "exec \"$0\" \"$@\" >/dev/null" ${VELMARIN_PNG2ICNS} ${icon_dir}/icon.icns ${icns_inputs}
  COMMAND ${VELMARIN_ICOTOOL} --create --output=${icon_dir}/icon.ico ${ico_args}
  DEPENDS ${rendered}
  COMMENT "Making the program's icon files"
  VERBATIM)

# The window's pixels, from the same 32 px rendering.
add_executable(velmarin_icon_pixels icon_pixels_gen.cc)
target_include_directories(velmarin_icon_pixels PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(velmarin_icon_pixels PRIVATE velmarin_platform PkgConfig::GDK_PIXBUF)
set(window_pixels ${CMAKE_CURRENT_BINARY_DIR}/window_icon_pixels.cc)
add_custom_command(OUTPUT ${window_pixels}
  COMMAND velmarin_icon_pixels ${icon_dir}/32x32.png ${window_pixels}
  DEPENDS velmarin_icon_pixels ${icon_dir}/32x32.png
  VERBATIM)
target_sources(velmarin_context PRIVATE ${window_pixels})

# The desktop entry, named as the program is.
add_executable(velmarin_desktop_entry desktop_entry_gen.cc)
target_link_libraries(velmarin_desktop_entry PRIVATE velmarin_context)
set(desktop_entry ${PROJECT_BINARY_DIR}/${PROJECT_NAME}.desktop)
add_custom_command(OUTPUT ${desktop_entry}
  COMMAND velmarin_desktop_entry ${desktop_entry}
  DEPENDS velmarin_desktop_entry
  VERBATIM)

add_custom_target(velmarin_identity ALL DEPENDS ${icon_files} ${desktop_entry})

install(FILES ${desktop_entry} DESTINATION share/applications)
foreach(n ${icon_group})
  install(FILES ${size_dir}/${n}.png DESTINATION share/icons/hicolor/${n}x${n}/apps RENAME ${PROJECT_NAME}.png)
endforeach()
