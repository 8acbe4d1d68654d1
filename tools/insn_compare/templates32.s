# Instruction templates for the decoder's comparison with objdump (32-bit).
	.intel_syntax noprefix
	.code32
	.text
	nop
	ret
	ret 4
	push eax
	push 1
	push 0x12345678
	pushw 0x1234
	pusha
	popa
	push es
	pop ds
	daa
	aaa
	aam
	aad
	aam 16
	aad 16
	into
	inc eax
	dec ecx
	bound eax, [ecx]
	les eax, [ecx]
	lds eax, [ecx]
	arpl [eax], cx
	mov eax, 0x12345678
	mov ax, 0x1234
	mov eax, [0x12345678]
	mov al, [0x12345678]
	mov [0x12345678], eax
	addr16 mov eax, [0x1234]
	mov eax, [ebx]
	mov eax, [esp]
	mov eax, [ebp]
	mov eax, [ebp + 8]
	mov eax, [eax + ecx * 4 + 0x100]
	mov eax, [ecx * 8 + 0x1000]
	mov eax, [bx + si]
	mov eax, [bp + di + 8]
	mov eax, [bx + 0x1234]
	mov ax, [si]
	lea eax, [di + 2]
	add eax, 0x12345678
	add ax, 0x1234
	add dword ptr [eax], 0x12345678
	add word ptr [bx], 0x1234
	test al, 1
	test eax, 0x10000
	test word ptr [eax], 0x1234
	test byte ptr [si], 1
	imul eax, ecx, 0x12345
	imul ax, cx, 12
	call 1f
	jmp 1f
	jz 1f
	jz 1f + 0x1000
	call eax
	jmp dword ptr [eax]
	ljmp 0x10, 0x12345678
	lcall 0x10, 0x12345678
	ljmpw 0x10, 0x1234
	enter 8, 0
	leave
1:
	in al, dx
	in eax, 0x60
	out dx, ax
	rep insb
	rep outsw
	rep movsd
	cpuid
	rdtsc
	mov eax, cr0
	mov cr3, eax
	lgdt [eax]
	fld dword ptr [eax]
	movd mm0, eax
	movups xmm0, [eax]
	movss xmm0, [eax + 4]
	pshufd xmm0, xmm1, 3
	vzeroupper
	vmovups ymm0, [eax]
	vaddps ymm0, ymm1, ymm2
	vpermq ymm0, ymm1, 1
	vaddps zmm0, zmm1, zmm2
	vpternlogd zmm0, zmm1, zmm2, 1
	kmovw k1, eax
	andn eax, ecx, edx
	rorx eax, ecx, 3
	vprotb xmm0, xmm1, 3
	lwpins eax, ecx, 0x12345678
	vaddph zmm0, zmm1, zmm2
	sysenter
	sysexit
	ud2
