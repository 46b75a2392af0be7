vs_2_0
dcl_position v0
dcl_color v1
defi i0, 3, 0, 1, 0
defb b1, true
def c90, 0.5, 1.0, 2.0, -1.0
mov r0, v0
mova a0.y, c20.x
mov r1, c[5+a0.y]
loop aL, i0
add r1, r1, c[2+aL]
endloop
rep i1
add r1, r1, c90
endrep
if b1
mov r2, c90
else
mov r2, -c90
endif
if b2
lrp r2, c90.x, r1, r0
endif
pow r3, r1.x, c90.y
crs r3.xyz, r0, r1
sgn r4, r1, r2, r3
abs r4, r4
nrm r5, r1
sincos r6.xy, r1.x, c91, c92
call l1
callnz l2, b1
mov oPos, r0
mov oD0, r5
mov oT0, r6
ret
label l1
add r0, r0, c90
ret
label l2
mul r0, r0, c90.z
ret
