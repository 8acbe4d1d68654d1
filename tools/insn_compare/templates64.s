# Instruction templates for the decoder's comparison with objdump (64-bit).
	.intel_syntax noprefix
	.text
	nop
	ret
	ret 8
	retfq
	leave
	int3
	int 0x80
	hlt
	cpuid
	rdtsc
	rdtscp
	rdmsr
	wrmsr
	syscall
	sysretq
	ud2
	pause
	lfence
	mfence
	sfence
	xgetbv
	swapgs
	cli
	sti
	cld
	std
	in al, dx
	in ax, dx
	in eax, dx
	in al, 0x70
	in eax, 0x70
	out dx, al
	out dx, ax
	out dx, eax
	out 0x80, al
	out 0x80, eax
	insb
	insw
	insd
	outsb
	outsw
	outsd
	rep insb
	rep insd
	rep outsb
	rep outsw
	rep movsb
	rep movsq
	rep stosq
	repne scasb
	lodsb
	cmpsq
	mov eax, 0x12345678
	mov ax, 0x1234
	mov al, 0x12
	mov rax, 0x123456789abcdef0
	mov r15, 0x123456789abcdef0
	mov r8d, 1
	mov rax, 1
	mov rax, [rip + 0x1000]
	mov rax, [rax]
	mov rax, [rsp]
	mov rax, [rbp]
	mov rax, [r12]
	mov rax, [r13]
	mov rax, [rax + rbx * 4]
	mov rax, [rax + rbx * 4 + 0x10]
	mov rax, [rax + rbx * 4 + 0x1000]
	mov rax, [rbx * 8 + 0x1000]
	mov rax, [0x1000]
	mov eax, [eax + ecx]
	mov eax, [ebp + 8]
	mov byte ptr [rax], 1
	mov word ptr [rax], 0x1234
	mov dword ptr [rax + 4], 0x12345678
	mov qword ptr [rsp + 8], -1
	mov qword ptr [rip + 0x100], 5
	movabs al, [0x123456789abcdef0]
	movabs rax, [0x123456789abcdef0]
	movabs [0x123456789abcdef0], eax
	addr32 mov eax, [0x12345678]
	lea rax, [rip + 0x100]
	lea rsi, [rdi + rcx * 2 - 8]
	movzx eax, byte ptr [rsi]
	movzx eax, word ptr [rsi]
	movsx rax, byte ptr [rsi]
	movsxd rax, dword ptr [rsi]
	add al, 1
	add eax, 0x12345678
	add ax, 0x1234
	add rax, -1
	add dword ptr [rax], 0x12345678
	add word ptr [rax], 0x1234
	add byte ptr [rax], 1
	add qword ptr [rax], 1
	sub rsp, 0x1000
	and r9w, 0x7fff
	or ecx, 0x80
	xor eax, eax
	cmp byte ptr [rdi + 1], 0x20
	test al, 1
	test eax, 0x10000
	test byte ptr [rax], 1
	test dword ptr [rax], 0x12345678
	test word ptr [rax], 0x1234
	test rax, rax
	not rax
	neg dword ptr [rax]
	mul rcx
	imul rax, rcx
	imul eax, ecx, 12
	imul eax, ecx, 0x12345
	imul ax, cx, 0x1234
	div rcx
	idiv byte ptr [rax]
	inc eax
	dec word ptr [rax]
	shl eax, 1
	shl eax, cl
	shr eax, 5
	sar qword ptr [rax], 3
	rol byte ptr [rax], 1
	shld eax, ecx, 3
	shrd eax, ecx, cl
	bt eax, 3
	bts dword ptr [rax], ecx
	bsf eax, ecx
	bsr rax, rcx
	popcnt eax, ecx
	lzcnt rax, rcx
	tzcnt eax, ecx
	bswap eax
	bswap r12
	xchg eax, ecx
	xchg rax, r8
	cmpxchg [rdi], ecx
	lock cmpxchg16b [rdi]
	lock xadd [rdi], eax
	lock inc dword ptr [rdi]
	cmovz eax, ecx
	sete al
	setne byte ptr [rax]
	push rax
	push r12
	push 1
	push 0x12345678
	pushw 0x1234
	push qword ptr [rax]
	pop rbx
	pop qword ptr [rax]
	pushfq
	popfq
	push fs
	pop gs
	call qword ptr [rax]
	call qword ptr [rip + 0x100]
	jmp qword ptr [rax + 8]
	jmp rax
	call rax
	enter 0x10, 0
	enter 0x1000, 3
	cbw
	cwde
	cdqe
	cqo
	sahf
	lahf
	cmc
	xlatb
	cwd
	lgdt [rax]
	lidt [rax]
	sgdt [rax]
	lldt ax
	ltr ax
	str eax
	invlpg [rax]
	mov rax, cr0
	mov cr3, rax
	mov cr4, rax
	mov rax, cr8
	mov rax, dr7
	mov dr0, rax
	clflush [rax]
	clflushopt [rax]
	clwb [rax]
	prefetcht0 [rax]
	prefetchnta [rax]
	prefetchw [rax]
	nop dword ptr [rax]
	nop word ptr [rax + rax + 0]
	endbr64
	rdrand eax
	rdseed rax
	rdpid rax
	rdfsbase rax
	wrgsbase rax
	xsave [rax]
	xrstor [rax]
	xsaveopt [rax]
	fxsave [rax]
	ldmxcsr [rax]
	stmxcsr [rax]
	vmcall
	vmlaunch
	vmresume
	vmread rax, rcx
	vmwrite rax, rcx
	vmptrld [rax]
	vmclear [rax]
	vmxon [rax]
	invept rax, [rcx]
	invpcid rax, [rcx]
	crc32 eax, byte ptr [rcx]
	crc32 rax, qword ptr [rcx]
	movbe eax, [rcx]
	movbe [rcx], ax
	adcx eax, ecx
	adox rax, rcx
	fld dword ptr [rax]
	fstp qword ptr [rax + 8]
	fadd st, st(1)
	fninit
	fnstsw ax
	fldcw [rax]
	fxch
	emms
	movd mm0, eax
	movq mm1, [rax]
	paddb mm0, mm1
	pshufw mm0, mm1, 0x1b
	psrlw mm0, 3
	psllq mm1, 8
	pshufb mm0, mm1
	palignr mm0, mm1, 3
	movups xmm0, [rax]
	movupd xmm1, xmm2
	movss xmm0, [rax]
	movsd xmm0, xmm1
	movaps xmm0, xmm1
	movdqa xmm0, [rax]
	movdqu [rax], xmm1
	movq xmm0, rax
	movq rax, xmm0
	movd xmm0, [rax]
	addps xmm0, xmm1
	addsd xmm0, [rax]
	mulss xmm0, xmm1
	sqrtpd xmm0, xmm1
	cvtsi2sd xmm0, rax
	cvttsd2si eax, xmm0
	cmpps xmm0, xmm1, 1
	cmpsd xmm0, xmm1, 2
	shufps xmm0, xmm1, 0x44
	pshufd xmm0, xmm1, 0x1b
	pshufhw xmm0, xmm1, 0x1b
	psrldq xmm0, 4
	pslldq xmm0, 4
	psrad xmm0, 2
	pinsrw xmm0, eax, 3
	pextrw eax, xmm0, 3
	pshufb xmm0, xmm1
	pmaddubsw xmm0, [rax]
	pblendvb xmm0, xmm1
	ptest xmm0, xmm1
	pmovzxbw xmm0, xmm1
	pminsd xmm0, xmm1
	pcmpgtq xmm0, xmm1
	aesenc xmm0, xmm1
	aeskeygenassist xmm0, xmm1, 1
	pclmulqdq xmm0, xmm1, 0x11
	roundps xmm0, xmm1, 1
	blendps xmm0, xmm1, 3
	pextrb eax, xmm0, 1
	pextrq rax, xmm0, 1
	pinsrd xmm0, eax, 1
	insertps xmm0, xmm1, 0x10
	pcmpistri xmm0, xmm1, 0x0c
	sha1rnds4 xmm0, xmm1, 1
	sha256rnds2 xmm0, xmm1
	gf2p8affineqb xmm0, xmm1, 1
	extrq xmm0, 4, 8
	insertq xmm0, xmm1, 4, 8
	extrq xmm0, xmm1
	movntdq [rax], xmm0
	lddqu xmm0, [rax]
	maskmovdqu xmm0, xmm1
	movmskps eax, xmm0
	pmovmskb eax, xmm0
	haddps xmm0, xmm1
	vzeroupper
	vzeroall
	vmovups ymm0, [rax]
	vmovaps xmm1, xmm2
	vmovdqu ymm8, [r9 + rax * 2 + 0x40]
	vaddps ymm0, ymm1, ymm2
	vaddsd xmm0, xmm1, [rax]
	vxorps xmm0, xmm0, xmm0
	vpxor ymm0, ymm1, ymm15
	vpshufb ymm0, ymm1, ymm2
	vpermq ymm0, ymm1, 0x1b
	vperm2i128 ymm0, ymm1, ymm2, 0x20
	vpblendd ymm0, ymm1, ymm2, 3
	vblendvps ymm0, ymm1, ymm2, ymm3
	vpbroadcastd ymm0, xmm1
	vbroadcastss ymm0, [rax]
	vinsertf128 ymm0, ymm1, xmm2, 1
	vextracti128 xmm0, ymm1, 1
	vgatherdps ymm0, [rax + ymm1 * 4], ymm2
	vfmadd231ps ymm0, ymm1, ymm2
	vfmadd213sd xmm0, xmm1, [rax]
	vcvtph2ps ymm0, xmm1
	vcvtps2ph xmm0, ymm1, 4
	vpsrlw ymm0, ymm1, 3
	vpslldq ymm0, ymm1, 4
	vpsllvd ymm0, ymm1, ymm2
	vmaskmovps ymm0, ymm1, [rax]
	vpextrq rax, xmm0, 1
	vpinsrb xmm0, xmm1, eax, 2
	vmovd xmm0, eax
	vmovq rax, xmm0
	vldmxcsr [rax]
	vtestps ymm0, ymm1
	vpermilps ymm0, ymm1, 5
	vpclmulqdq ymm0, ymm1, ymm2, 1
	vaesenc ymm0, ymm1, ymm2
	andn eax, ecx, edx
	bextr rax, rcx, rdx
	bzhi eax, ecx, edx
	blsr eax, ecx
	blsi rax, [rcx]
	blsmsk eax, ecx
	pdep rax, rcx, rdx
	pext eax, ecx, edx
	mulx rax, rcx, rdx
	rorx eax, ecx, 5
	sarx eax, ecx, edx
	shlx rax, rcx, rdx
	shrx eax, [rcx], edx
	kmovw k1, k2
	kmovw k1, eax
	kmovq k1, k2
	kmovd eax, k1
	kandw k1, k2, k3
	korb k1, k2, k3
	kortestw k1, k2
	kshiftlw k1, k2, 3
	vmovdqu8 zmm0, [rax]
	vmovdqu64 zmm1, zmm2
	vmovdqa32 zmm0 {k1}{z}, [rax + 0x40]
	vaddps zmm0, zmm1, zmm2
	vaddps zmm0 {k1}, zmm1, dword ptr [rax]{1to16}
	vaddpd zmm0, zmm1, zmm2, {rn-sae}
	vpternlogd zmm0, zmm1, zmm2, 0xff
	vpcmpd k1, zmm0, zmm1, 2
	vpermt2d zmm0, zmm1, zmm2
	vpermi2q zmm0, zmm1, [rax]
	vpcompressd [rax], zmm0
	vpexpandq zmm0, [rax]
	vpconflictd zmm0, zmm1
	vplzcntq zmm0, zmm1
	vprold zmm0, zmm1, 3
	vpsrad zmm0, zmm1, 2
	vshuff32x4 zmm0, zmm1, zmm2, 1
	vinserti32x8 zmm0, zmm1, ymm2, 1
	vextractf32x8 ymm0, zmm1, 1
	vfixupimmps zmm0, zmm1, zmm2, 1
	vrangeps zmm0, zmm1, zmm2, 3
	vgetexpps zmm0, zmm1
	vgetmantps zmm0, zmm1, 2
	vrcp14ps zmm0, zmm1
	vscalefps zmm0, zmm1, zmm2
	vcvttpd2qq zmm0, zmm1
	vcvtudq2ps zmm0, zmm1
	vcvtusi2sd xmm0, xmm1, rax
	vpmovqd ymm0, zmm1
	vpmovm2d zmm0, k1
	vpbroadcastd zmm0, eax
	vpbroadcastmw2d zmm0, k1
	vpgatherdd zmm0 {k1}, [rax + zmm1 * 4]
	vpscatterdd [rax + zmm1 * 4] {k1}, zmm0
	vpdpbusd zmm0, zmm1, zmm2
	vpshldd zmm0, zmm1, zmm2, 3
	vpshufbitqmb k1, zmm0, zmm1
	vpopcntd zmm0, zmm1
	vmovdqu16 zmm0 {k1}, zmm1
	vcvtne2ps2bf16 zmm0, zmm1, zmm2
	vaddph zmm0, zmm1, zmm2
	vmulsh xmm0, xmm1, xmm2
	vcvtph2pd zmm0, xmm1
	vmovw xmm0, eax
	vfmadd231ph zmm0, zmm1, zmm2
	vfmaddcph zmm0, zmm1, zmm2
	vrndscaleph zmm0, zmm1, 1
	vcmpph k1, zmm0, zmm1, 2
	vfpclassph k1, zmm0, 3
	vprotb xmm0, xmm1, 3
	vprotd xmm0, xmm1, xmm2
	vpcmov xmm0, xmm1, xmm2, xmm3
	vpperm xmm0, xmm1, xmm2, xmm3
	vpcomb xmm0, xmm1, xmm2, 1
	vpmacsdd xmm0, xmm1, xmm2, xmm3
	vfrczps xmm0, xmm1
	vphaddbw xmm0, xmm1
	vpshlb xmm0, xmm1, xmm2
	vfmaddps xmm0, xmm1, xmm2, xmm3
	blcfill eax, ecx
	llwpcb eax
	lwpins eax, ecx, 0x12345678
	jmp 1f
	jz 1f
	jnz 1f
	loop 1f
	jrcxz 1f
	call 1f
	jmp 1f + 0x1000
	jz 1f + 0x1000
1:
	nop
	cs nop
	ds jz 1b
	fs mov eax, [rax]
	gs mov rax, [0]
	data16 nop
	rex.w nop
	ud1 eax, [rax]
	ud0 eax, [rax]
	xbegin 1b
	xabort 3
	xend
	xtest
	movdiri [rax], eax
	movdir64b rax, [rcx]
	enqcmd rax, [rcx]
	tpause eax
	umwait eax
	umonitor rax
	serialize
	wbnoinvd
	clui
	stui
	senduipi rax
	ldtilecfg [rax]
	tilezero tmm0
	tileloadd tmm1, [rax + rcx * 1]
	tdpbssd tmm0, tmm1, tmm2
	encls
	getsec
	femms
	pfadd mm0, mm1
	pi2fd mm0, [rax]
