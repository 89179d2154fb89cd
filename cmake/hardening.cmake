# Full RELRO: relocations are all done at load time (-z now) and the table
# they fill is then made read-only (-z relro).  For every program and every
# shared library but libLedroDll.so itself: the library takes its twelve
# device functions from the device library the register loads, and the
# register's own dlopen flags decide when they are bound (a register may
# load the library lazily before its device library, as it always could).
set(ledro_is_bound_now
  "$<OR:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<AND:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>,$<NOT:$<STREQUAL:$<TARGET_PROPERTY:NAME>,LedroDll>>>>")
add_link_options("$<${ledro_is_bound_now}:LINKER:-z,relro,-z,now>")
unset(ledro_is_bound_now)
