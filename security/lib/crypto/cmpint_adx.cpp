// The x86-64 Montgomery kernels: rows of mulx products summed on the two
// independent carry chains of adcx (CF) and adox (OF), unrolled by the
// assembler for each size. The product is formed in full (the square with
// its cross products once, doubled, and the squares on the diagonal), then
// reduced row by row, then brought below n by a masked subtraction. Their
// partial products stay on the stack, which the exponentiation overwrites
// when it is done.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "security/lib/crypto/cmpint_kernels.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#if defined(__x86_64__) && defined(__ELF__)
#define KS_HAVE_MONT8_ASM 1
// The 8-limb product (512-bit moduli: the halves of RSA-1024, DSA-1024's
// p) with the whole accumulator in registers. Row i adds a b[i], then q n
// for q = t[0] n0, each on the two carry chains; t[0] is then 0 and the
// registers are renamed down by one limb (the macros take them rotated), so
// that nothing is stored until the end. t stays below 2n (9 limbs) between
// rows and below 2^(64*10) inside one. The last step subtracts n into r and
// takes t back with cmov when the subtraction borrowed. r may alias a or b:
// they are read in full before r is written.
//
//   void ks_crypto_mont_mul8_adx(Limb* r, const Limb* a, const Limb* b,
//                                const Limb* n, Limb n0)
//
// Frame: 0(%rsp) r, 8(%rsp) b, 16(%rsp) n0; a in %rsi, n in %rcx; r14/r15
// take the halves of each mulx.
asm(R"(
    .text
    # t0..t8 += q n for q = t0 n0 (n0 at 16(%rsp), n in %rcx): the low
    # halves on the CF chain, the high ones on the OF chain, both left
    # pending (CF into t8, OF past it); t0 becomes 0.
    .macro KS_MONT8_ADD_QN t0, t1, t2, t3, t4, t5, t6, t7, t8
    movq \t0, %rdx
    imulq 16(%rsp), %rdx
    testq %rdx, %rdx
    mulxq 0(%rcx), %r14, %r15
    adcxq %r14, \t0
    adoxq %r15, \t1
    mulxq 8(%rcx), %r14, %r15
    adcxq %r14, \t1
    adoxq %r15, \t2
    mulxq 16(%rcx), %r14, %r15
    adcxq %r14, \t2
    adoxq %r15, \t3
    mulxq 24(%rcx), %r14, %r15
    adcxq %r14, \t3
    adoxq %r15, \t4
    mulxq 32(%rcx), %r14, %r15
    adcxq %r14, \t4
    adoxq %r15, \t5
    mulxq 40(%rcx), %r14, %r15
    adcxq %r14, \t5
    adoxq %r15, \t6
    mulxq 48(%rcx), %r14, %r15
    adcxq %r14, \t6
    adoxq %r15, \t7
    mulxq 56(%rcx), %r14, %r15
    adcxq %r14, \t7
    adoxq %r15, \t8
    .endm

    .macro KS_MONT8_ROW i, t0, t1, t2, t3, t4, t5, t6, t7, t8, t9
    movq 8(%rsp), %rdx
    movq 8*\i(%rdx), %rdx
    testq %rdx, %rdx
    mulxq 0(%rsi), %r14, %r15
    adcxq %r14, \t0
    adoxq %r15, \t1
    mulxq 8(%rsi), %r14, %r15
    adcxq %r14, \t1
    adoxq %r15, \t2
    mulxq 16(%rsi), %r14, %r15
    adcxq %r14, \t2
    adoxq %r15, \t3
    mulxq 24(%rsi), %r14, %r15
    adcxq %r14, \t3
    adoxq %r15, \t4
    mulxq 32(%rsi), %r14, %r15
    adcxq %r14, \t4
    adoxq %r15, \t5
    mulxq 40(%rsi), %r14, %r15
    adcxq %r14, \t5
    adoxq %r15, \t6
    mulxq 48(%rsi), %r14, %r15
    adcxq %r14, \t6
    adoxq %r15, \t7
    mulxq 56(%rsi), %r14, %r15
    adcxq %r14, \t7
    adoxq %r15, \t8
    movq $0, \t9
    adoxq \t9, \t9
    adcq $0, \t8
    adcq $0, \t9
    KS_MONT8_ADD_QN \t0, \t1, \t2, \t3, \t4, \t5, \t6, \t7, \t8
    movq $0, %r14
    adoxq %r14, \t9
    adcxq %r14, \t8
    adcxq %r14, \t9
    .endm

    .macro KS_MONT8_FINAL t0, t1, t2, t3, t4, t5, t6, t7, t8
    movq 0(%rsp), %rdx
    movq \t0, %r14
    subq 0(%rcx), %r14
    movq %r14, 0(%rdx)
    movq \t1, %r14
    sbbq 8(%rcx), %r14
    movq %r14, 8(%rdx)
    movq \t2, %r14
    sbbq 16(%rcx), %r14
    movq %r14, 16(%rdx)
    movq \t3, %r14
    sbbq 24(%rcx), %r14
    movq %r14, 24(%rdx)
    movq \t4, %r14
    sbbq 32(%rcx), %r14
    movq %r14, 32(%rdx)
    movq \t5, %r14
    sbbq 40(%rcx), %r14
    movq %r14, 40(%rdx)
    movq \t6, %r14
    sbbq 48(%rcx), %r14
    movq %r14, 48(%rdx)
    movq \t7, %r14
    sbbq 56(%rcx), %r14
    movq %r14, 56(%rdx)
    sbbq $0, \t8
    movq 0(%rdx), %r14
    cmovcq \t0, %r14
    movq %r14, 0(%rdx)
    movq 8(%rdx), %r14
    cmovcq \t1, %r14
    movq %r14, 8(%rdx)
    movq 16(%rdx), %r14
    cmovcq \t2, %r14
    movq %r14, 16(%rdx)
    movq 24(%rdx), %r14
    cmovcq \t3, %r14
    movq %r14, 24(%rdx)
    movq 32(%rdx), %r14
    cmovcq \t4, %r14
    movq %r14, 32(%rdx)
    movq 40(%rdx), %r14
    cmovcq \t5, %r14
    movq %r14, 40(%rdx)
    movq 48(%rdx), %r14
    cmovcq \t6, %r14
    movq %r14, 48(%rdx)
    movq 56(%rdx), %r14
    cmovcq \t7, %r14
    movq %r14, 56(%rdx)
    .endm

    .globl ks_crypto_mont_mul8_adx
    .hidden ks_crypto_mont_mul8_adx
    .type ks_crypto_mont_mul8_adx, @function
    .p2align 5
ks_crypto_mont_mul8_adx:
    .cfi_startproc
    endbr64
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_offset %rbx, -16
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_offset %rbp, -24
    pushq %r12
    .cfi_adjust_cfa_offset 8
    .cfi_offset %r12, -32
    pushq %r13
    .cfi_adjust_cfa_offset 8
    .cfi_offset %r13, -40
    pushq %r14
    .cfi_adjust_cfa_offset 8
    .cfi_offset %r14, -48
    pushq %r15
    .cfi_adjust_cfa_offset 8
    .cfi_offset %r15, -56
    subq $24, %rsp
    .cfi_adjust_cfa_offset 24
    movq %rdi, 0(%rsp)
    movq %rdx, 8(%rsp)
    movq %r8, 16(%rsp)
    xorl %eax, %eax
    xorl %ebx, %ebx
    xorl %edi, %edi
    xorl %ebp, %ebp
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    xorl %r10d, %r10d
    xorl %r11d, %r11d
    xorl %r12d, %r12d
    xorl %r13d, %r13d
    KS_MONT8_ROW 0, %rax, %rbx, %rdi, %rbp, %r8, %r9, %r10, %r11, %r12, %r13
    KS_MONT8_ROW 1, %rbx, %rdi, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %rax
    KS_MONT8_ROW 2, %rdi, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %rax, %rbx
    KS_MONT8_ROW 3, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %rax, %rbx, %rdi
    KS_MONT8_ROW 4, %r8, %r9, %r10, %r11, %r12, %r13, %rax, %rbx, %rdi, %rbp
    KS_MONT8_ROW 5, %r9, %r10, %r11, %r12, %r13, %rax, %rbx, %rdi, %rbp, %r8
    KS_MONT8_ROW 6, %r10, %r11, %r12, %r13, %rax, %rbx, %rdi, %rbp, %r8, %r9
    KS_MONT8_ROW 7, %r11, %r12, %r13, %rax, %rbx, %rdi, %rbp, %r8, %r9, %r10
    KS_MONT8_FINAL %r12, %r13, %rax, %rbx, %rdi, %rbp, %r8, %r9, %r10
    addq $24, %rsp
    .cfi_adjust_cfa_offset -24
    popq %r15
    .cfi_adjust_cfa_offset -8
    popq %r14
    .cfi_adjust_cfa_offset -8
    popq %r13
    .cfi_adjust_cfa_offset -8
    popq %r12
    .cfi_adjust_cfa_offset -8
    popq %rbp
    .cfi_adjust_cfa_offset -8
    popq %rbx
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size ks_crypto_mont_mul8_adx, .-ks_crypto_mont_mul8_adx

    # The 8-limb square: the cross products a[i] a[j] (i < j) row by row,
    # limb k of the sum in register k mod 8 while rows still reach it and
    # stored to t (on the stack) once no later row does; then t doubled on
    # the CF chain with the squares a[i]^2 added on the OF chain, limbs 0-7
    # into the registers of the reduction and 8-15 back to t; then eight
    # reduction rows as in the product, each bringing in the next limb of t
    # and keeping the carry out of the top in %r12 (0 or 1: the partial sum
    # up to any limb never reaches twice that limb's weight). 36 products
    # and 64 for the reduction, where the product kernel takes 128. The
    # reduction's row is the product's (KS_MONT8_ADD_QN).
    #
    #   void ks_crypto_mont_sqr8_adx(Limb* r, const Limb* a, const Limb* n,
    #                                Limb n0)
    #
    # Frame: 0(%rsp) r, 16(%rsp) n0, t at KS_SQR8_T(%rsp) (16 limbs); a in
    # %rsi until the reduction, n in %rcx.
    .set KS_SQR8_T, 32

    .macro KS_SQR8_MAC j, lo, hi
    mulxq 8*\j(%rsi), %r14, %r15
    adcxq %r14, \lo
    adoxq %r15, \hi
    .endm

    .macro KS_SQR8_DIAG i, lo, hi
    movq 8*\i(%rsi), %rdx
    mulxq %rdx, %r14, %r15
    movq 16*\i+KS_SQR8_T(%rsp), \lo
    movq 16*\i+8+KS_SQR8_T(%rsp), \hi
    adcxq \lo, \lo
    adcxq \hi, \hi
    adoxq %r14, \lo
    adoxq %r15, \hi
    .endm

    .macro KS_SQR8_REDUCE i, t0, t1, t2, t3, t4, t5, t6, t7, t8
    movq 8*(\i+8)+KS_SQR8_T(%rsp), \t8
    KS_MONT8_ADD_QN \t0, \t1, \t2, \t3, \t4, \t5, \t6, \t7, \t8
    adcxq %r12, \t8
    movl $0, %r12d
    movl $0, %r14d
    adcxq %r14, %r12
    adoxq %r14, %r12
    .endm

    .globl ks_crypto_mont_sqr8_adx
    .hidden ks_crypto_mont_sqr8_adx
    .type ks_crypto_mont_sqr8_adx, @function
    .p2align 5
ks_crypto_mont_sqr8_adx:
    .cfi_startproc
    endbr64
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_offset %rbx, -16
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_offset %rbp, -24
    pushq %r12
    .cfi_adjust_cfa_offset 8
    .cfi_offset %r12, -32
    pushq %r13
    .cfi_adjust_cfa_offset 8
    .cfi_offset %r13, -40
    pushq %r14
    .cfi_adjust_cfa_offset 8
    .cfi_offset %r14, -48
    pushq %r15
    .cfi_adjust_cfa_offset 8
    .cfi_offset %r15, -56
    subq $168, %rsp
    .cfi_adjust_cfa_offset 168
    movq %rdi, 0(%rsp)
    movq %rcx, 16(%rsp)
    movq %rdx, %rcx
    movq $0, KS_SQR8_T(%rsp)
    movq $0, 8*15+KS_SQR8_T(%rsp)
    xorl %ebx, %ebx
    xorl %edi, %edi
    xorl %ebp, %ebp
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    xorl %r10d, %r10d
    xorl %r11d, %r11d
    movq 8*0(%rsi), %rdx
    xorl %eax, %eax
    KS_SQR8_MAC 1, %rbx, %rdi
    KS_SQR8_MAC 2, %rdi, %rbp
    KS_SQR8_MAC 3, %rbp, %r8
    KS_SQR8_MAC 4, %r8, %r9
    KS_SQR8_MAC 5, %r9, %r10
    KS_SQR8_MAC 6, %r10, %r11
    KS_SQR8_MAC 7, %r11, %rax
    movl $0, %r14d
    adcxq %r14, %rax
    movq %rbx, 8*1+KS_SQR8_T(%rsp)
    movq %rdi, 8*2+KS_SQR8_T(%rsp)
    movq 8*1(%rsi), %rdx
    xorl %ebx, %ebx
    KS_SQR8_MAC 2, %rbp, %r8
    KS_SQR8_MAC 3, %r8, %r9
    KS_SQR8_MAC 4, %r9, %r10
    KS_SQR8_MAC 5, %r10, %r11
    KS_SQR8_MAC 6, %r11, %rax
    KS_SQR8_MAC 7, %rax, %rbx
    movl $0, %r14d
    adcxq %r14, %rbx
    movq %rbp, 8*3+KS_SQR8_T(%rsp)
    movq %r8, 8*4+KS_SQR8_T(%rsp)
    movq 8*2(%rsi), %rdx
    xorl %edi, %edi
    KS_SQR8_MAC 3, %r9, %r10
    KS_SQR8_MAC 4, %r10, %r11
    KS_SQR8_MAC 5, %r11, %rax
    KS_SQR8_MAC 6, %rax, %rbx
    KS_SQR8_MAC 7, %rbx, %rdi
    movl $0, %r14d
    adcxq %r14, %rdi
    movq %r9, 8*5+KS_SQR8_T(%rsp)
    movq %r10, 8*6+KS_SQR8_T(%rsp)
    movq 8*3(%rsi), %rdx
    xorl %ebp, %ebp
    KS_SQR8_MAC 4, %r11, %rax
    KS_SQR8_MAC 5, %rax, %rbx
    KS_SQR8_MAC 6, %rbx, %rdi
    KS_SQR8_MAC 7, %rdi, %rbp
    movl $0, %r14d
    adcxq %r14, %rbp
    movq %r11, 8*7+KS_SQR8_T(%rsp)
    movq %rax, 8*8+KS_SQR8_T(%rsp)
    movq 8*4(%rsi), %rdx
    xorl %r8d, %r8d
    KS_SQR8_MAC 5, %rbx, %rdi
    KS_SQR8_MAC 6, %rdi, %rbp
    KS_SQR8_MAC 7, %rbp, %r8
    movl $0, %r14d
    adcxq %r14, %r8
    movq %rbx, 8*9+KS_SQR8_T(%rsp)
    movq %rdi, 8*10+KS_SQR8_T(%rsp)
    movq 8*5(%rsi), %rdx
    xorl %r9d, %r9d
    KS_SQR8_MAC 6, %rbp, %r8
    KS_SQR8_MAC 7, %r8, %r9
    movl $0, %r14d
    adcxq %r14, %r9
    movq %rbp, 8*11+KS_SQR8_T(%rsp)
    movq %r8, 8*12+KS_SQR8_T(%rsp)
    movq 8*6(%rsi), %rdx
    xorl %r10d, %r10d
    KS_SQR8_MAC 7, %r9, %r10
    movl $0, %r14d
    adcxq %r14, %r10
    movq %r9, 8*13+KS_SQR8_T(%rsp)
    movq %r10, 8*14+KS_SQR8_T(%rsp)
    xorl %r12d, %r12d
    KS_SQR8_DIAG 0, %rax, %rbx
    KS_SQR8_DIAG 1, %rdi, %rbp
    KS_SQR8_DIAG 2, %r8, %r9
    KS_SQR8_DIAG 3, %r10, %r11
    KS_SQR8_DIAG 4, %r12, %r13
    movq %r12, 8*8+KS_SQR8_T(%rsp)
    movq %r13, 8*9+KS_SQR8_T(%rsp)
    KS_SQR8_DIAG 5, %r12, %r13
    movq %r12, 8*10+KS_SQR8_T(%rsp)
    movq %r13, 8*11+KS_SQR8_T(%rsp)
    KS_SQR8_DIAG 6, %r12, %r13
    movq %r12, 8*12+KS_SQR8_T(%rsp)
    movq %r13, 8*13+KS_SQR8_T(%rsp)
    KS_SQR8_DIAG 7, %r12, %r13
    movq %r12, 8*14+KS_SQR8_T(%rsp)
    movq %r13, 8*15+KS_SQR8_T(%rsp)
    xorl %r12d, %r12d
    KS_SQR8_REDUCE 0, %rax, %rbx, %rdi, %rbp, %r8, %r9, %r10, %r11, %rsi
    KS_SQR8_REDUCE 1, %rbx, %rdi, %rbp, %r8, %r9, %r10, %r11, %rsi, %rax
    KS_SQR8_REDUCE 2, %rdi, %rbp, %r8, %r9, %r10, %r11, %rsi, %rax, %rbx
    KS_SQR8_REDUCE 3, %rbp, %r8, %r9, %r10, %r11, %rsi, %rax, %rbx, %rdi
    KS_SQR8_REDUCE 4, %r8, %r9, %r10, %r11, %rsi, %rax, %rbx, %rdi, %rbp
    KS_SQR8_REDUCE 5, %r9, %r10, %r11, %rsi, %rax, %rbx, %rdi, %rbp, %r8
    KS_SQR8_REDUCE 6, %r10, %r11, %rsi, %rax, %rbx, %rdi, %rbp, %r8, %r9
    KS_SQR8_REDUCE 7, %r11, %rsi, %rax, %rbx, %rdi, %rbp, %r8, %r9, %r10
    KS_MONT8_FINAL %rsi, %rax, %rbx, %rdi, %rbp, %r8, %r9, %r10, %r12
    addq $168, %rsp
    .cfi_adjust_cfa_offset -168
    popq %r15
    .cfi_adjust_cfa_offset -8
    popq %r14
    .cfi_adjust_cfa_offset -8
    popq %r13
    .cfi_adjust_cfa_offset -8
    popq %r12
    .cfi_adjust_cfa_offset -8
    popq %rbp
    .cfi_adjust_cfa_offset -8
    popq %rbx
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size ks_crypto_mont_sqr8_adx, .-ks_crypto_mont_sqr8_adx
)");

extern "C" void ks_crypto_mont_mul8_adx(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* n,
                                        uint64_t n0);
extern "C" void ks_crypto_mont_sqr8_adx(uint64_t* r, const uint64_t* a, const uint64_t* n, uint64_t n0);
#endif

namespace ks::crypto::detail {
namespace {

#if defined(__x86_64__)

// t[0..L-1] += x * a[0..L-1]; returns the limb carried out (the value for
// t[L]). Limb j of x*a is lo_j + hi_(j-1): the high halves ride the OF chain
// into the low halves, and the sum with t rides the CF chain; both chains
// end in the returned limb, which cannot overflow (t + x*a < 2^(64(L+1))).
template <size_t L>
[[gnu::always_inline]] inline Limb AddMulRow(Limb* t, const Limb* a, Limb x) {
  Limb lo, hi, carry;
  asm("xorl %k[c], %k[c]\n\t"  // carry = 0; clears CF and OF
      ".set ks_row_j, 0\n\t"
      ".rept %c[len]\n\t"
      "mulxq ks_row_j(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[c], %[lo]\n\t"
      "adcxq ks_row_j(%[t]), %[lo]\n\t"
      "movq %[lo], ks_row_j(%[t])\n\t"
      "movq %[hi], %[c]\n\t"
      ".set ks_row_j, ks_row_j + 8\n\t"
      ".endr\n\t"
      "movl $0, %k[lo]\n\t"  // mov leaves the flags alone
      "adoxq %[lo], %[c]\n\t"
      "adcxq %[lo], %[c]\n\t"
      : [lo] "=&r"(lo), [hi] "=&r"(hi), [c] "=&r"(carry), "+m"(*reinterpret_cast<Limb(*)[L]>(t))
      : [a] "r"(a), [t] "r"(t), "d"(x), [len] "n"(L), "m"(*reinterpret_cast<const Limb(*)[L]>(a))
      : "cc");
  return carry;
}

// t[0..L-1] = x * a[0..L-1]; returns the high limb. One carry chain.
template <size_t L>
[[gnu::always_inline]] inline Limb MulRow(Limb* t, const Limb* a, Limb x) {
  Limb lo, hi, carry;
  asm("xorl %k[c], %k[c]\n\t"
      ".set ks_row_j, 0\n\t"
      ".rept %c[len]\n\t"
      "mulxq ks_row_j(%[a]), %[lo], %[hi]\n\t"
      "adcxq %[c], %[lo]\n\t"
      "movq %[lo], ks_row_j(%[t])\n\t"
      "movq %[hi], %[c]\n\t"
      ".set ks_row_j, ks_row_j + 8\n\t"
      ".endr\n\t"
      "movl $0, %k[lo]\n\t"
      "adcxq %[lo], %[c]\n\t"
      : [lo] "=&r"(lo), [hi] "=&r"(hi), [c] "=&r"(carry), "=m"(*reinterpret_cast<Limb(*)[L]>(t))
      : [a] "r"(a), [t] "r"(t), "d"(x), [len] "n"(L), "m"(*reinterpret_cast<const Limb(*)[L]>(a))
      : "cc");
  return carry;
}

// The reduction's row: t[0..L-1] += q * n[0..L-1] as AddMulRow, and *next
// is the new t[1] straight from the register, so that the next row's q need
// not wait for the store to reach the load.
template <size_t L>
[[gnu::always_inline]] inline Limb ReduceRow(Limb* t, const Limb* n, Limb q, Limb* next) {
  static_assert(L >= 2);
  Limb lo, hi, carry, t1;
  asm("xorl %k[c], %k[c]\n\t"
      ".set ks_row_j, 0\n\t"
      ".rept %c[len]\n\t"
      "mulxq ks_row_j(%[n]), %[lo], %[hi]\n\t"
      "adoxq %[c], %[lo]\n\t"
      "adcxq ks_row_j(%[t]), %[lo]\n\t"
      "movq %[lo], ks_row_j(%[t])\n\t"
      ".if ks_row_j == 8\n\t"
      "movq %[lo], %[t1]\n\t"
      ".endif\n\t"
      "movq %[hi], %[c]\n\t"
      ".set ks_row_j, ks_row_j + 8\n\t"
      ".endr\n\t"
      "movl $0, %k[lo]\n\t"
      "adoxq %[lo], %[c]\n\t"
      "adcxq %[lo], %[c]\n\t"
      : [lo] "=&r"(lo), [hi] "=&r"(hi), [c] "=&r"(carry), [t1] "=&r"(t1),
        "+m"(*reinterpret_cast<Limb(*)[L]>(t))
      : [n] "r"(n), [t] "r"(t), "d"(q), [len] "n"(L), "m"(*reinterpret_cast<const Limb(*)[L]>(n))
      : "cc");
  *next = t1;
  return carry;
}

// r = t / 2^(64 M) mod n for the 2M-limb t < n 2^(64 M); t is overwritten.
template <size_t M>
[[gnu::always_inline]] inline void Reduce(Limb* r, Limb* t, const Limb* n, Limb n0) {
  Limb top = 0;
  Limb next = t[0];
  for (size_t i = 0; i < M; ++i) {
    Limb c = ReduceRow<M>(t + i, n, next * n0, &next);
    u128 s = static_cast<u128>(t[i + M]) + c + top;
    t[i + M] = static_cast<Limb>(s);
    top = static_cast<Limb>(s >> 64);
  }
  SubtractModulusFixed<M>(r, t + M, top, n);
}

template <size_t M>
void MulAdx(Limb* r, const Limb* a, const Limb* b, const Limb* n, Limb n0) {
  Limb t[2 * M];
  t[M] = MulRow<M>(t, a, b[0]);
  for (size_t i = 1; i < M; ++i) t[i + M] = AddMulRow<M>(t + i, a, b[i]);
  Reduce<M>(r, t, n, n0);
}

// Row I (from 1): a[I] times a[I+1..M-1] added into t from limb 2I+1, its
// carry written to t[I+M], which no earlier row reached.
template <size_t M, size_t... I>
[[gnu::always_inline]] inline void CrossProducts(Limb* t, const Limb* a, std::index_sequence<I...>) {
  ((t[I + 1 + M] = AddMulRow<M - 2 - I>(t + 2 * I + 3, a + I + 2, a[I + 1])), ...);
}

template <size_t M>
void SqrAdx(Limb* r, const Limb* a, const Limb* n, Limb n0) {
  Limb t[2 * M];
  t[0] = 0;
  t[2 * M - 1] = 0;
  if constexpr (M > 1) {
    t[M] = MulRow<M - 1>(t + 1, a + 1, a[0]);  // writes t[1..M]
    CrossProducts<M>(t, a, std::make_index_sequence<M - 2>{});
  }
  // t = 2 t + the squares a[i]^2 at limb 2i.
  Limb shiftIn = 0;
  u128 acc = 0;
  for (size_t i = 0; i < M; ++i) {
    const Limb lo = t[2 * i], hi = t[2 * i + 1];
    const Limb d0 = (lo << 1) | shiftIn;
    const Limb d1 = (hi << 1) | (lo >> 63);
    shiftIn = hi >> 63;
    const u128 sq = static_cast<u128>(a[i]) * a[i];
    acc += static_cast<u128>(d0) + static_cast<Limb>(sq);
    t[2 * i] = static_cast<Limb>(acc);
    acc >>= 64;
    acc += static_cast<u128>(d1) + static_cast<Limb>(sq >> 64);
    t[2 * i + 1] = static_cast<Limb>(acc);
    acc >>= 64;
  }
  Reduce<M>(r, t, n, n0);
}

template <size_t M>
constexpr MontKernels AdxFor() {
  return {&MulAdx<M>, &SqrAdx<M>};
}

bool DetectAdx() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool bmi2 = (ebx >> 8) & 1;
  const bool adx = (ebx >> 19) & 1;
  return bmi2 && adx;
}

#else

bool DetectAdx() { return false; }

#endif

// Asked once when the library is loaded; until then (static initialisers
// of other files) the portable kernels run.
const bool kHasAdx = DetectAdx();
std::atomic<bool> g_forcePortable{false};

}  // namespace

bool ProcessorHasAdx() { return kHasAdx; }

MontKernels AdxKernels(size_t m) {
#if defined(__x86_64__)
  if (!kHasAdx) return {};
  switch (m) {
    case 4: return AdxFor<4>();
#if defined(KS_HAVE_MONT8_ASM)
    case 8: return {&ks_crypto_mont_mul8_adx, &ks_crypto_mont_sqr8_adx};
#else
    case 8: return AdxFor<8>();
#endif
    case 12: return AdxFor<12>();
    case 16: return AdxFor<16>();
    case 24: return AdxFor<24>();
    case 32: return AdxFor<32>();
    default: return {};
  }
#else
  (void)m;
  return {};
#endif
}

MontKernels SelectedKernels(size_t m) {
  if (kHasAdx && !g_forcePortable.load(std::memory_order_relaxed)) {
    MontKernels k = AdxKernels(m);
    if (k.mul != nullptr) return k;
  }
  return PortableKernels(m);
}

void ForcePortableKernels(bool force) { g_forcePortable.store(force, std::memory_order_relaxed); }

bool PortableKernelsForced() { return g_forcePortable.load(std::memory_order_relaxed); }

}  // namespace ks::crypto::detail
