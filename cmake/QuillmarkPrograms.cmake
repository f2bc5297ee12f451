# qm_bind_at_start(<target>): a program that holds secrets has every symbol
# it calls bound when it starts (-z now), not at its first call.
#
# The dynamic linker binds a symbol at its first call through a trampoline
# that saves every vector register on the calling thread's stack and puts
# them back after. A thread whose last copy went through those registers (a
# pairing secret, a passphrase, a recovery code: the C library's copies use
# them) and that then calls something for the first time leaves that copy
# below its stack pointer, in ordinary memory a core keeps, for as long as
# nothing deeper overwrites it. Bound at start, no call goes through the
# trampoline.
function(qm_bind_at_start target)
  target_link_options(${target} PRIVATE LINKER:-z,now)
endfunction()
