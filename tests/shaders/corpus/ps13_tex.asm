ps_1_3
tex t0
texreg2rgb t1, t0
texdp3tex t2, t0
texm3x2pad t3, t0
mul r0, t1, t2
add r0, r0, t3
