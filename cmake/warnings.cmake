# Warnings for the project's own targets: call lumivar_warnings(target).
# Beyond the usual set: shadowed names, implicit narrowing and sign changes,
# C-style casts and dereferences the optimiser can prove null.
set(LUMIVAR_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
    -Wnull-dereference)

function(lumivar_warnings target)
  target_compile_options(${target} PRIVATE ${LUMIVAR_WARNINGS})
  if(LUMIVAR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
