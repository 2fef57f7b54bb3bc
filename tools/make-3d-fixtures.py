# Makes the small FBX and OBJ files the 3D conversion tests read, with Blender's Python:
#   blender --background --factory-startup --python tools/make-3d-fixtures.py -- <out-dir>
# Run once by hand; the files are committed and nothing in the build needs Blender.
#
# Files made:
#   rig.fbx                 a 5-bone armature deforming a two-material quad strip (one vertex
#                           weighted to all five bones), two actions "Walk" (frames 1-11) and
#                           "Wave" (frames 30-40), and three boxes on one mesh: two with the
#                           mesh's own material, one with another material on its object
#   morph.fbx               a quad strip with one shape key "Lift" animated from 0 to 1
#   textured_relative.fbx   a quad strip whose material has a base colour picture through a UV
#                           mapping, a roughness picture and an emission picture of strength 2, a second
#                           material with a copy of the same base colour picture; paths relative
#   textured_absolute.fbx   the same with the absolute paths of the making machine
#   textured_embedded.fbx   the same with the pictures inside the file
#   maps/albedo.png, maps/albedo_copy.png, maps/rough.png, maps/glow.png  the pictures (the copy
#                           has the same bytes as albedo.png; rough.png is 8x4)
#   boxes.obj, boxes.mtl    a box of quads with two materials, the first with maps/albedo.png

import math
import os
import shutil
import sys

import bpy

out_dir = os.path.abspath(sys.argv[sys.argv.index("--") + 1])
os.makedirs(out_dir, exist_ok=True)
work = os.path.join(out_dir, "maps")
os.makedirs(work, exist_ok=True)


def reset():
    bpy.ops.wm.read_factory_settings(use_empty=True)


def strip(name, materials=()):
    """Two quads side by side in the XY plane, UV mapped, one material per quad."""
    me = bpy.data.meshes.new(name)
    verts = [(0, 0, 0), (1, 0, 0), (2, 0, 0), (0, 1, 0), (1, 1, 0), (2, 1, 0)]
    me.from_pydata(verts, [], [(0, 1, 4, 3), (1, 2, 5, 4)])
    uv = me.uv_layers.new(name="UVMap")
    for loop in me.loops:
        x, y, _ = verts[loop.vertex_index]
        uv.data[loop.index].uv = (x / 2.0, y)
    for m in materials:
        me.materials.append(m)
    for i, poly in enumerate(me.polygons):
        poly.material_index = min(i, max(len(materials) - 1, 0))
    me.update()
    obj = bpy.data.objects.new(name, me)
    bpy.context.scene.collection.objects.link(obj)
    return obj


def plain(name, rgb):
    m = bpy.data.materials.new(name)
    m.use_nodes = True
    m.node_tree.nodes["Principled BSDF"].inputs["Base Color"].default_value = (*rgb, 1.0)
    return m


def picture(path, w, h, rgba):
    img = bpy.data.images.new(os.path.basename(path), w, h, alpha=True)
    img.pixels = list(rgba) * (w * h)
    img.filepath_raw = path
    img.file_format = "PNG"
    img.save()
    return img


def export_fbx(name, **kw):
    opts = dict(use_mesh_modifiers=False, add_leaf_bones=False, bake_anim=True,
                bake_anim_use_nla_strips=False, bake_anim_use_all_actions=False,
                bake_anim_force_startend_keying=True, bake_anim_simplify_factor=0.0)
    opts.update(kw)
    bpy.ops.export_scene.fbx(filepath=os.path.join(out_dir, name), **opts)


def make_rig():
    reset()
    scene = bpy.context.scene
    arm = bpy.data.armatures.new("RigData")
    rig = bpy.data.objects.new("Rig", arm)
    scene.collection.objects.link(rig)
    bpy.context.view_layer.objects.active = rig
    bpy.ops.object.mode_set(mode="EDIT")
    parent = None
    for i in range(5):
        b = arm.edit_bones.new("Bone%d" % i)
        b.head = (0.4 * i, 0.5, 0)
        b.tail = (0.4 * (i + 1), 0.5, 0)
        if parent:
            b.parent = parent
            b.use_connect = True
        parent = b
    bpy.ops.object.mode_set(mode="OBJECT")

    body = strip("Body", [plain("Red", (0.8, 0.1, 0.1)), plain("Blue", (0.1, 0.1, 0.8))])
    groups = [body.vertex_groups.new(name="Bone%d" % i) for i in range(5)]
    for v, w in enumerate([0.4, 0.3, 0.2, 0.05, 0.05]):
        groups[v].add([0], w, "REPLACE")
    for v in range(1, 6):
        groups[min(v, 4)].add([v], 0.7, "REPLACE")
        groups[min(v, 4) - 1].add([v], 0.3, "REPLACE")
    body.parent = rig
    mod = body.modifiers.new("Armature", "ARMATURE")
    mod.object = rig

    rig.animation_data_create()
    for name, start in (("Walk", 1), ("Wave", 30)):
        act = bpy.data.actions.new(name)
        act.use_fake_user = True
        rig.animation_data.action = act
        pb = rig.pose.bones["Bone%d" % (1 if name == "Walk" else 3)]
        pb.rotation_mode = "XYZ"
        for f, angle in ((start, 0.0), (start + 10, 0.6)):
            pb.rotation_euler = (0, 0, angle)
            pb.keyframe_insert("rotation_euler", frame=f)
    rig.animation_data.action = bpy.data.actions["Walk"]

    bpy.ops.mesh.primitive_cube_add(size=0.5)
    crate = bpy.context.active_object
    crate.name = "PropA"
    crate.data.name = "Crate"
    crate.data.materials.append(plain("Wood", (0.5, 0.3, 0.1)))
    crate.location = (0, -2, 0)
    for name, x in (("PropB", 1.5), ("PropC", 3.0)):
        o = bpy.data.objects.new(name, crate.data)
        o.location = (x, -2, 0)
        scene.collection.objects.link(o)
    propc = bpy.data.objects["PropC"]
    propc.material_slots[0].link = "OBJECT"
    propc.material_slots[0].material = plain("Metal", (0.6, 0.6, 0.6))

    scene.frame_start, scene.frame_end = 1, 40
    export_fbx("rig.fbx", bake_anim_use_all_actions=True)


def make_morph():
    reset()
    scene = bpy.context.scene
    obj = strip("Sheet", [plain("Grey", (0.5, 0.5, 0.5))])
    obj.shape_key_add(name="Basis")
    key = obj.shape_key_add(name="Lift")
    key.data[4].co.z = 0.5
    for f, v in ((1, 0.0), (11, 1.0)):
        key.value = v
        key.keyframe_insert("value", frame=f)
    scene.frame_start, scene.frame_end = 1, 11
    export_fbx("morph.fbx")


def make_textured():
    for mode, fbx in (("RELATIVE", "textured_relative.fbx"), ("ABSOLUTE", "textured_absolute.fbx"),
                      ("COPY", "textured_embedded.fbx")):
        reset()
        albedo = picture(os.path.join(work, "albedo.png"), 4, 4, (0.2, 0.6, 0.4, 1.0))
        rough = picture(os.path.join(work, "rough.png"), 8, 4, (0.4, 0.4, 0.4, 1.0))
        rough.colorspace_settings.name = "Non-Color"
        shutil.copyfile(os.path.join(work, "albedo.png"), os.path.join(work, "albedo_copy.png"))
        copy = bpy.data.images.load(os.path.join(work, "albedo_copy.png"))

        painted = bpy.data.materials.new("Painted")
        painted.use_nodes = True
        nt = painted.node_tree
        bsdf = nt.nodes["Principled BSDF"]
        tex = nt.nodes.new("ShaderNodeTexImage")
        tex.image = albedo
        coords = nt.nodes.new("ShaderNodeTexCoord")
        mapping = nt.nodes.new("ShaderNodeMapping")
        mapping.inputs["Location"].default_value = (0.25, 0.5, 0.0)
        mapping.inputs["Scale"].default_value = (2.0, 2.0, 1.0)
        nt.links.new(coords.outputs["UV"], mapping.inputs["Vector"])
        nt.links.new(mapping.outputs["Vector"], tex.inputs["Vector"])
        nt.links.new(tex.outputs["Color"], bsdf.inputs["Base Color"])
        rtex = nt.nodes.new("ShaderNodeTexImage")
        rtex.image = rough
        nt.links.new(rtex.outputs["Color"], bsdf.inputs["Roughness"])
        glow = picture(os.path.join(work, "glow.png"), 2, 2, (1.0, 0.5, 0.0, 1.0))
        gtex = nt.nodes.new("ShaderNodeTexImage")
        gtex.image = glow
        nt.links.new(gtex.outputs["Color"], bsdf.inputs["Emission"])
        bsdf.inputs["Emission"].default_value = (1.0, 0.5, 0.0, 1.0)
        bsdf.inputs["Emission Strength"].default_value = 2.0

        second = bpy.data.materials.new("Copied")
        second.use_nodes = True
        nt2 = second.node_tree
        t2 = nt2.nodes.new("ShaderNodeTexImage")
        t2.image = copy
        nt2.links.new(t2.outputs["Color"], nt2.nodes["Principled BSDF"].inputs["Base Color"])

        strip("Panel", [painted, second])
        export_fbx(fbx, path_mode=mode, embed_textures=(mode == "COPY"), bake_anim=False)


def make_obj():
    reset()
    albedo = bpy.data.images.load(os.path.join(work, "albedo.png"))
    first = bpy.data.materials.new("Tiles")
    first.use_nodes = True
    nt = first.node_tree
    tex = nt.nodes.new("ShaderNodeTexImage")
    tex.image = albedo
    nt.links.new(tex.outputs["Color"], nt.nodes["Principled BSDF"].inputs["Base Color"])
    bpy.ops.mesh.primitive_cube_add(size=1.0)
    box = bpy.context.active_object
    box.name = "Box"
    box.data.materials.append(first)
    box.data.materials.append(plain("Trim", (0.2, 0.2, 0.2)))
    for i, poly in enumerate(box.data.polygons):
        poly.material_index = 0 if i < 3 else 1
    bpy.ops.wm.obj_export(filepath=os.path.join(out_dir, "boxes.obj"), export_materials=True,
                          export_triangulated_mesh=False, path_mode="RELATIVE",
                          export_selected_objects=False)


make_rig()
make_morph()
make_textured()
make_obj()
