# Start-up of the guest test programs: own stack, zeroed bss, main(), then
# back to the caller's return address (the host stops there). main's result
# is left in v0.
        .set noreorder
        .section .text.start, "ax"
        .globl _start
_start:
        move    $s7, $ra
        lui     $sp, 0x801F
        ori     $sp, $sp, 0xFF00
        la      $t0, __bss_start
        la      $t1, __bss_end
1:      beq     $t0, $t1, 2f
        nop
        sw      $zero, 0($t0)
        b       1b
        addiu   $t0, $t0, 4
2:      jal     main
        nop
        jr      $s7
        nop
