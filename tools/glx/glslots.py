#!/usr/bin/env python3
"""The GL dispatch table's slot list: 773 GL entry names in slot order, their result and
parameter types taken from Khronos' gl.xml (Debian's khronos-api).

  glslots.py [--gl-xml PATH] > src/glx/GlSlots.def

writes the X-macro list every slot user expands (the table, its fill, the no-op entries and the
tests' recording entries): GL_SLOT(index, name, noop, result, (parameters), (arguments)) with
noop 0 for no result, 1 for an integer, enumeration, handle or pointer result returning 1, 2 for a
GLboolean result returning GL_TRUE."""
import re
import sys
import xml.etree.ElementTree as ET

# Slot list; an item with braces stands for one slot per alternative, prefix and suffix around it.
SLOTS = """
glNewList glEndList glCallList glCallLists glDeleteLists glGenLists glListBase glBegin glBitmap
glColor3{b,bv,d,dv,f,fv,i,iv,s,sv,ub,ubv,ui,uiv,us,usv} glColor4{b,bv,d,dv,f,fv,i,iv,s,sv,ub,ubv,ui,uiv,us,usv}
glEdgeFlag glEdgeFlagv glEnd glIndex{d,dv,f,fv,i,iv,s,sv} glNormal3{b,bv,d,dv,f,fv,i,iv,s,sv}
glRasterPos2{d,dv,f,fv,i,iv,s,sv} glRasterPos3{d,dv,f,fv,i,iv,s,sv} glRasterPos4{d,dv,f,fv,i,iv,s,sv}
glRect{d,dv,f,fv,i,iv,s,sv} glTexCoord1{d,dv,f,fv,i,iv,s,sv} glTexCoord2{d,dv,f,fv,i,iv,s,sv}
glTexCoord3{d,dv,f,fv,i,iv,s,sv} glTexCoord4{d,dv,f,fv,i,iv,s,sv} glVertex2{d,dv,f,fv,i,iv,s,sv}
glVertex3{d,dv,f,fv,i,iv,s,sv} glVertex4{d,dv,f,fv,i,iv,s,sv} glClipPlane glColorMaterial glCullFace
glFog{f,fv,i,iv} glFrontFace glHint glLight{f,fv,i,iv} glLightModel{f,fv,i,iv} glLineStipple glLineWidth
glMaterial{f,fv,i,iv} glPointSize glPolygonMode
glPolygonStipple glScissor glShadeModel glTexParameter{f,fv,i,iv} glTexImage1D glTexImage2D
glTexEnv{f,fv,i,iv} glTexGen{d,dv,f,fv,i,iv} glFeedbackBuffer glSelectBuffer glRenderMode glInitNames
glLoadName glPassThrough glPopName glPushName glDrawBuffer glClear glClearAccum glClearIndex glClearColor
glClearStencil glClearDepth glStencilMask glColorMask glDepthMask glIndexMask glAccum glDisable glEnable
glFinish glFlush glPopAttrib glPushAttrib glMap1d glMap1f glMap2d glMap2f glMapGrid1d glMapGrid1f
glMapGrid2d glMapGrid2f glEvalCoord1{d,dv,f,fv} glEvalCoord2{d,dv,f,fv} glEvalMesh1 glEvalPoint1
glEvalMesh2 glEvalPoint2 glAlphaFunc glBlendFunc glLogicOp glStencilFunc glStencilOp glDepthFunc
glPixelZoom glPixelTransferf glPixelTransferi glPixelStoref glPixelStorei glPixelMap{fv,uiv,usv}
glReadBuffer glCopyPixels glReadPixels
glDrawPixels glGetBooleanv glGetClipPlane glGetDoublev glGetError glGetFloatv glGetIntegerv glGetLightfv
glGetLightiv glGetMapdv glGetMapfv glGetMapiv glGetMaterialfv glGetMaterialiv glGetPixelMapfv
glGetPixelMapuiv glGetPixelMapusv glGetPolygonStipple glGetString glGetTexEnvfv glGetTexEnviv
glGetTexGendv glGetTexGenfv glGetTexGeniv glGetTexImage glGetTexParameterfv glGetTexParameteriv
glGetTexLevelParameterfv glGetTexLevelParameteriv glIsEnabled glIsList glDepthRange glFrustum
glLoadIdentity glLoadMatrixf glLoadMatrixd glMatrixMode glMultMatrixf glMultMatrixd glOrtho glPopMatrix
glPushMatrix glRotated glRotatef glScaled glScalef glTranslated glTranslatef glViewport glArrayElement
glBindTexture glColorPointer glDisableClientState glDrawArrays glDrawElements glEdgeFlagPointer
glEnableClientState glIndexPointer glIndexub glIndexubv glInterleavedArrays glNormalPointer
glPolygonOffset glTexCoordPointer glVertexPointer glAreTexturesResident glCopyTexImage1D
glCopyTexImage2D glCopyTexSubImage1D glCopyTexSubImage2D glDeleteTextures glGenTextures glGetPointerv
glIsTexture glPrioritizeTextures glTexSubImage1D glTexSubImage2D glPopClientAttrib glPushClientAttrib
glBlendColor glBlendEquation glDrawRangeElements glColorTable glColorTableParameterfv
glColorTableParameteriv glCopyColorTable glGetColorTable glGetColorTableParameterfv
glGetColorTableParameteriv glColorSubTable glCopyColorSubTable glConvolutionFilter1D
glConvolutionFilter2D glConvolutionParameter{f,fv,i,iv} glCopyConvolutionFilter1D
glCopyConvolutionFilter2D glGetConvolutionFilter glGetConvolutionParameterfv
glGetConvolutionParameteriv glGetSeparableFilter glSeparableFilter2D glGetHistogram
glGetHistogramParameterfv glGetHistogramParameteriv glGetMinmax glGetMinmaxParameterfv
glGetMinmaxParameteriv glHistogram glMinmax glResetHistogram glResetMinmax glTexImage3D glTexSubImage3D
glCopyTexSubImage3D glActiveTextureARB glClientActiveTextureARB glMultiTexCoord1{d,dv,f,fv,i,iv,s,sv}ARB
glMultiTexCoord2{d,dv,f,fv,i,iv,s,sv}ARB glMultiTexCoord3{d,dv,f,fv,i,iv,s,sv}ARB
glMultiTexCoord4{d,dv,f,fv,i,iv,s,sv}ARB glAttachShader glCreateProgram glCreateShader glDeleteProgram
glDeleteShader glDetachShader glGetAttachedShaders glGetProgramInfoLog glGetProgramiv
glGetShaderInfoLog glGetShaderiv glIsProgram glIsShader glStencilFuncSeparate glStencilMaskSeparate
glStencilOpSeparate glUniformMatrix2x3fv
glUniformMatrix2x4fv glUniformMatrix3x2fv glUniformMatrix3x4fv glUniformMatrix4x2fv glUniformMatrix4x3fv
glLoadTransposeMatrixdARB glLoadTransposeMatrixfARB glMultTransposeMatrixdARB glMultTransposeMatrixfARB
glSampleCoverageARB glCompressedTexImage1DARB glCompressedTexImage2DARB glCompressedTexImage3DARB
glCompressedTexSubImage1DARB glCompressedTexSubImage2DARB glCompressedTexSubImage3DARB
glGetCompressedTexImageARB glDisableVertexAttribArrayARB glEnableVertexAttribArrayARB
glGetProgramEnvParameterdvARB glGetProgramEnvParameterfvARB glGetProgramLocalParameterdvARB
glGetProgramLocalParameterfvARB glGetProgramStringARB glGetProgramivARB glGetVertexAttribdvARB
glGetVertexAttribfvARB glGetVertexAttribivARB glProgramEnvParameter4{d,dv,f,fv}ARB
glProgramLocalParameter4{d,dv,f,fv}ARB glProgramStringARB glVertexAttrib1{d,dv,f,fv,s,sv}ARB
glVertexAttrib2{d,dv,f,fv,s,sv}ARB glVertexAttrib3{d,dv,f,fv,s,sv}ARB
glVertexAttrib4{Nbv,Niv,Nsv,Nub,Nubv,Nuiv,Nusv,bv,d,dv,f,fv,iv,s,sv,ubv,uiv,usv}ARB
glVertexAttribPointerARB glBindBufferARB glBufferDataARB glBufferSubDataARB glDeleteBuffersARB
glGenBuffersARB glGetBufferParameterivARB glGetBufferPointervARB glGetBufferSubDataARB glIsBufferARB
glMapBufferARB
glUnmapBufferARB glBeginQueryARB glDeleteQueriesARB glEndQueryARB glGenQueriesARB glGetQueryObjectivARB
glGetQueryObjectuivARB glGetQueryivARB glIsQueryARB glAttachObjectARB glCompileShaderARB
glCreateProgramObjectARB glCreateShaderObjectARB glDeleteObjectARB glDetachObjectARB
glGetActiveUniformARB glGetAttachedObjectsARB glGetHandleARB glGetInfoLogARB glGetObjectParameterfvARB
glGetObjectParameterivARB glGetShaderSourceARB glGetUniformLocationARB glGetUniformfvARB
glGetUniformivARB glLinkProgramARB glShaderSourceARB glUniform1{f,fv,i,iv}ARB glUniform2{f,fv,i,iv}ARB
glUniform3{f,fv,i,iv}ARB glUniform4{f,fv,i,iv}ARB
glUniformMatrix2fvARB glUniformMatrix3fvARB glUniformMatrix4fvARB glUseProgramObjectARB
glValidateProgramARB glBindAttribLocationARB glGetActiveAttribARB glGetAttribLocationARB
glDrawBuffersARB glPolygonOffsetEXT glGetPixelTexGenParameterfvSGIS glGetPixelTexGenParameterivSGIS
glPixelTexGenParameter{f,fv,i,iv}SGIS glSampleMaskSGIS glSamplePatternSGIS glColorPointerEXT
glEdgeFlagPointerEXT glIndexPointerEXT glNormalPointerEXT glTexCoordPointerEXT glVertexPointerEXT
glPointParameterfEXT glPointParameterfvEXT glLockArraysEXT glUnlockArraysEXT glCullParameterdvEXT
glCullParameterfvEXT glSecondaryColor3{b,bv,d,dv,f,fv,i,iv,s,sv,ub,ubv,ui,uiv,us,usv}EXT
glSecondaryColorPointerEXT glMultiDrawArraysEXT glMultiDrawElementsEXT glFogCoordPointerEXT
glFogCoord{d,dv,f,fv}EXT glPixelTexGenSGIX glBlendFuncSeparateEXT glFlushVertexArrayRangeNV
glVertexArrayRangeNV glCombinerInputNV glCombinerOutputNV glCombinerParameter{f,fv,i,iv}NV
glFinalCombinerInputNV glGetCombinerInputParameterfvNV glGetCombinerInputParameterivNV
glGetCombinerOutputParameterfvNV glGetCombinerOutputParameterivNV glGetFinalCombinerInputParameterfvNV
glGetFinalCombinerInputParameterivNV glResizeBuffersMESA glWindowPos2{d,dv,f,fv,i,iv,s,sv}
glWindowPos3{d,dv,f,fv,i,iv,s,sv}
glWindowPos4{d,dv,f,fv,i,iv,s,sv} glMultiModeDrawArraysIBM glMultiModeDrawElementsIBM glDeleteFencesNV
glFinishFenceNV glGenFencesNV glGetFenceivNV glIsFenceNV glSetFenceNV glTestFenceNV
glAreProgramsResidentNV glBindProgramNV glDeleteProgramsNV glExecuteProgramNV glGenProgramsNV
glGetProgramParameterdvNV glGetProgramParameterfvNV glGetProgramStringNV glGetProgramivNV
glGetTrackMatrixivNV glGetVertexAttribPointervNV glGetVertexAttribdvNV glGetVertexAttribfvNV
glGetVertexAttribivNV glIsProgramNV glLoadProgramNV glProgramParameter4{d,dv,f,fv}NV
glProgramParameters4dvNV glProgramParameters4fvNV glRequestResidentProgramsNV glTrackMatrixNV
glVertexAttrib1{d,dv,f,fv,s,sv}NV glVertexAttrib2{d,dv,f,fv,s,sv}NV glVertexAttrib3{d,dv,f,fv,s,sv}NV
glVertexAttrib4{d,dv,f,fv,s,sv,ub,ubv}NV glVertexAttribPointerNV glVertexAttribs1{dv,fv,sv}NV
glVertexAttribs2{dv,fv,sv}NV glVertexAttribs3{dv,fv,sv}NV glVertexAttribs4{dv,fv,sv,ubv}NV
glAlphaFragmentOp1ATI
glAlphaFragmentOp2ATI glAlphaFragmentOp3ATI glBeginFragmentShaderATI glBindFragmentShaderATI
glColorFragmentOp1ATI glColorFragmentOp2ATI glColorFragmentOp3ATI glDeleteFragmentShaderATI
glEndFragmentShaderATI glGenFragmentShadersATI glPassTexCoordATI glSampleMapATI
glSetFragmentShaderConstantATI glPointParameteriNV glPointParameterivNV glActiveStencilFaceEXT
glBindVertexArrayAPPLE glDeleteVertexArraysAPPLE glGenVertexArraysAPPLE glIsVertexArrayAPPLE
glGetProgramNamedParameterdvNV glGetProgramNamedParameterfvNV glProgramNamedParameter4{d,dv,f,fv}NV
glDepthBoundsEXT glBlendEquationSeparateEXT glBindFramebufferEXT glBindRenderbufferEXT
glCheckFramebufferStatusEXT glDeleteFramebuffersEXT glDeleteRenderbuffersEXT
glFramebufferRenderbufferEXT glFramebufferTexture1DEXT glFramebufferTexture2DEXT
glFramebufferTexture3DEXT glGenFramebuffersEXT glGenRenderbuffersEXT glGenerateMipmapEXT
glGetFramebufferAttachmentParameterivEXT
glGetRenderbufferParameterivEXT glIsFramebufferEXT glIsRenderbufferEXT glRenderbufferStorageEXT
glBlitFramebufferEXT glStencilFuncSeparateATI glProgramEnvParameters4fvEXT
glProgramLocalParameters4fvEXT glGetQueryObjecti64vEXT glGetQueryObjectui64vEXT
"""

REQUIRED = 336
RETURNS_ONE = {"glGenLists", "glRenderMode", "glGetError", "glGetString", "glCreateProgram", "glCreateShader",
               "glMapBufferARB", "glCreateProgramObjectARB", "glCreateShaderObjectARB", "glGetHandleARB",
               "glGetUniformLocationARB", "glGetAttribLocationARB", "glGenFragmentShadersATI",
               "glCheckFramebufferStatusEXT"}
RETURNS_TRUE = {"glIsEnabled", "glIsList", "glAreTexturesResident", "glIsTexture", "glIsProgram", "glIsShader",
                "glIsBufferARB", "glUnmapBufferARB", "glIsQueryARB", "glIsFenceNV", "glTestFenceNV",
                "glAreProgramsResidentNV", "glIsProgramNV", "glIsVertexArrayAPPLE", "glIsFramebufferEXT",
                "glIsRenderbufferEXT"}


def expand(text):
    names = []
    for item in text.split():
        m = re.fullmatch(r"(\w*)\{([^}]*)\}(\w*)", item)
        if m:
            names += [m.group(1) + alt + m.group(3) for alt in m.group(2).split(",")]
        else:
            names.append(item)
    return names


def text_of(elem):
    return "".join(elem.itertext()).strip()


def main():
    path = "/usr/share/khronos-api/gl.xml"
    if len(sys.argv) > 2 and sys.argv[1] == "--gl-xml":
        path = sys.argv[2]
    names = expand(SLOTS)
    assert len(names) == 773 and len(set(names)) == 773, len(names)
    commands = {}
    for c in ET.parse(path).getroot().find("commands").iter("command"):
        proto = c.find("proto")
        commands[proto.find("name").text] = c
    out = sys.stdout
    out.write("// Generated by tools/glx/glslots.py from Khronos' gl.xml: the GL dispatch table's 773 slots in\n"
              "// order. GL_SLOT(index, name, noop, result, (parameters), (arguments)); noop 0: no result,\n"
              "// 1: returns 1, 2: returns GL_TRUE. Slots below GL_REQUIRED_SLOTS must be found. Do not edit.\n")
    out.write("#ifndef GL_REQUIRED_SLOTS\n#define GL_REQUIRED_SLOTS %d\n#endif\n" % REQUIRED)
    for i, name in enumerate(names):
        # A name the registry lacks (glWindowPos4d) takes the signature of its suffixed twin.
        c = next(commands[n] for n in (name, name + "MESA", name + "ARB", name + "EXT") if n in commands)
        proto = c.find("proto")
        result = (proto.text or "").strip()
        pt = proto.find("ptype")
        if pt is not None:
            result = (result + " " + pt.text + (pt.tail or "")).strip()
        result = re.sub(r"\s+", " ", result).replace(" *", "*")
        params, args = [], []
        for p in c.findall("param"):
            decl = re.sub(r"\s+", " ", text_of(p))
            pname = p.find("name").text
            params.append(decl)
            args.append(pname)
        noop = 1 if name in RETURNS_ONE else 2 if name in RETURNS_TRUE else 0
        if (noop == 0) != (result == "void"):
            raise SystemExit("result kind of %s: %s" % (name, result))
        out.write("GL_SLOT(%d, %s, %d, %s, (%s), (%s))\n" % (i, name, noop, result, ", ".join(params), ", ".join(args)))


if __name__ == "__main__":
    main()
