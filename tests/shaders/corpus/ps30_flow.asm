ps_3_0
dcl_texcoord0 v0
dcl_color0 v1
dcl vPos.xy
dcl vFace
dcl_2d s0
defi i0, 2, 0, 1, 0
defb b3, false
mov r0, v0
dsx r1, v0
dsy r2, v0
texldd r3, v0, s0, r1, r2
texldl r4, v0, s0.xxyz
if b2
add r0, r0, c1
else
sub r0, r0, c1
endif
if b3
mov r0, c2
endif
loop aL, i0
add r0, r0, r3
endloop
setp_ne p0, r0, c3
(p0) mov r0, r4
mov r5, vPos
add r0, r0, vFace
mov oC0, r0
