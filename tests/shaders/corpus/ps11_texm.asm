ps_1_1
tex t0
texbeml t1, t0
texreg2ar t2, t1
texreg2gb t3, t1
mul r0, t2, t3
add r0, r0, t1
