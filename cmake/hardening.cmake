# Every program is linked with full RELRO: its relocations are all done at
# start-up (-z now) and the table they fill is then made read-only (-z relro).
# Shared libraries keep lazy binding: libLedroDll.so takes its device
# functions from the device library the register loaded first, and the
# register's dlopen flags decide when they are bound.
add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:-z,relro,-z,now>")
