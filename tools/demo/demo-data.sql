-- Demonstration data of quillon-demo, loaded after the LIS schema of
-- tests/data/lis/schema.sql. One ASTM analyzer (apa_cod 1, apa_pro_int 5)
-- with report models whose result attributes carry the analyzer's test codes,
-- and a few orders waiting for it (status 2). UTF-8.

INSERT INTO apa_aparelhos (apa_cod, apa_dsc, apa_pro_int) VALUES (1, 'Bioquímica Demonstração', 5);
INSERT INTO apa_aparelhos (apa_cod, apa_dsc, apa_pro_int) VALUES (2, 'Coagulômetro (sem interface)', 1);

INSERT INTO grp_grupos (grp_cod, grp_dsc) VALUES (1, 'Ambulatório');
INSERT INTO grp_grupos (grp_cod, grp_dsc) VALUES (2, 'Pronto-atendimento');

INSERT INTO mat_material (mat_cod, mat_dsc) VALUES (1, 'Soro');
INSERT INTO mat_material (mat_cod, mat_dsc) VALUES (2, 'Sangue total EDTA');

INSERT INTO med_medicos (med_cod, med_nom, med_crm, med_uf) VALUES (1, 'DRA. HELENA GONÇALVES', '112233', 'SP');
INSERT INTO med_medicos (med_cod, med_nom, med_crm, med_uf) VALUES (2, 'DR. CÍCERO ARAÚJO', '445566', 'MG');

INSERT INTO cli_clientes (cli_cod, cli_nom) VALUES (1, 'MARIA JOSÉ DA CONCEIÇÃO');
INSERT INTO cli_clientes (cli_cod, cli_nom) VALUES (2, 'JOÃO PEDRO ASSUNÇÃO');
INSERT INTO cli_clientes (cli_cod, cli_nom) VALUES (3, 'ANTÔNIO CARLOS BRAGANÇA');
INSERT INTO cli_clientes (cli_cod, cli_nom) VALUES (4, 'LUÍZA HELENA MÜLLER');

INSERT INTO cpf_clientepessoafisica (cli_cod, cpf_dta_nas, cpf_sex) VALUES (1, '1972-08-14', 'F');
INSERT INTO cpf_clientepessoafisica (cli_cod, cpf_dta_nas, cpf_sex) VALUES (2, '1990-01-30', 'M');
INSERT INTO cpf_clientepessoafisica (cli_cod, cpf_dta_nas, cpf_sex) VALUES (3, '1948-11-02', 'M');
INSERT INTO cpf_clientepessoafisica (cli_cod, cpf_dta_nas, cpf_sex) VALUES (4, '2015-05-21', 'F');

INSERT INTO exa_exames (exa_cod, exa_mne, exa_dsc) VALUES (10, 'GLI', 'Glicose');
INSERT INTO exa_exames (exa_cod, exa_mne, exa_dsc) VALUES (20, 'CRE', 'Creatinina');
INSERT INTO exa_exames (exa_cod, exa_mne, exa_dsc) VALUES (30, 'URE', 'Ureia');
INSERT INTO exa_exames (exa_cod, exa_mne, exa_dsc) VALUES (40, 'COL', 'Colesterol total');
INSERT INTO exa_exames (exa_cod, exa_mne, exa_dsc) VALUES (50, 'TGO', 'Transaminase oxalacética');
INSERT INTO exa_exames (exa_cod, exa_mne, exa_dsc) VALUES (60, 'HMG', 'Hemograma completo');

-- Report models of the analyzer ("A": interfaced); the blood count is typed by hand.
INSERT INTO mla_modelolaudo (exa_cod, mla_cod, mla_dsc, apa_cod, mla_tpo_itf) VALUES (10, 1, 'Glicose', 1, 'A');
INSERT INTO mla_modelolaudo (exa_cod, mla_cod, mla_dsc, apa_cod, mla_tpo_itf) VALUES (20, 1, 'Creatinina', 1, 'A');
INSERT INTO mla_modelolaudo (exa_cod, mla_cod, mla_dsc, apa_cod, mla_tpo_itf) VALUES (30, 1, 'Ureia', 1, 'A');
INSERT INTO mla_modelolaudo (exa_cod, mla_cod, mla_dsc, apa_cod, mla_tpo_itf) VALUES (40, 1, 'Colesterol', 1, 'A');
INSERT INTO mla_modelolaudo (exa_cod, mla_cod, mla_dsc, apa_cod, mla_tpo_itf) VALUES (50, 1, 'TGO', 1, 'A');
INSERT INTO mla_modelolaudo (exa_cod, mla_cod, mla_dsc, apa_cod, mla_tpo_itf) VALUES (60, 1, 'Hemograma manual', NULL, 'M');

INSERT INTO are_atributosresultado (exa_cod, mla_cod, are_cod, are_dsc, are_nom_apa, are_uni) VALUES (10, 1, 1, 'Glicose', 'GLU', 'mg/dL');
INSERT INTO are_atributosresultado (exa_cod, mla_cod, are_cod, are_dsc, are_nom_apa, are_uni) VALUES (20, 1, 1, 'Creatinina', 'CREA', 'mg/dL');
INSERT INTO are_atributosresultado (exa_cod, mla_cod, are_cod, are_dsc, are_nom_apa, are_uni) VALUES (30, 1, 1, 'Ureia', 'UREA', 'mg/dL');
INSERT INTO are_atributosresultado (exa_cod, mla_cod, are_cod, are_dsc, are_nom_apa, are_uni) VALUES (40, 1, 1, 'Colesterol total', 'CHOL', 'mg/dL');
INSERT INTO are_atributosresultado (exa_cod, mla_cod, are_cod, are_dsc, are_nom_apa, are_uni) VALUES (50, 1, 1, 'TGO (AST)', 'AST', 'U/L');
INSERT INTO are_atributosresultado (exa_cod, mla_cod, are_cod, are_dsc, are_nom_apa, are_uni) VALUES (60, 1, 1, 'Hemácias', NULL, 'milhões/mm3');

-- 1000001: glucose and creatinine on serum.
INSERT INTO ped_pedidos (ped_cod, ped_cod_vis, ped_dat, ped_urg, cli_cod, med_cod, grp_cod) VALUES (1, '1000001', '2026-03-10 08:15:00', 'N', 1, 1, 1);
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo) VALUES (1, 10, 1, 2, 1);
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo) VALUES (1, 20, 1, 2, 1);

-- 1000002: cholesterol and AST on serum, no physician.
INSERT INTO ped_pedidos (ped_cod, ped_cod_vis, ped_dat, ped_urg, cli_cod, med_cod, grp_cod) VALUES (2, '1000002', '2026-03-10 09:40:00', 'N', 2, NULL, 1);
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo) VALUES (2, 40, 1, 2, 1);
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo) VALUES (2, 50, 1, 2, 1);

-- 1000003: urgent; glucose and urea on serum.
INSERT INTO ped_pedidos (ped_cod, ped_cod_vis, ped_dat, ped_urg, cli_cod, med_cod, grp_cod) VALUES (3, '1000003', '2026-03-10 10:05:00', 'Y', 3, 2, 2);
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo) VALUES (3, 10, 1, 2, 1);
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo) VALUES (3, 30, 1, 2, NULL);

-- 1000004: only a blood count typed by hand: nothing for the analyzer, answered
-- as a sample without an order.
INSERT INTO ped_pedidos (ped_cod, ped_cod_vis, ped_dat, ped_urg, cli_cod, med_cod, grp_cod) VALUES (4, '1000004', '2026-03-10 11:30:00', 'N', 4, 1, 1);
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo) VALUES (4, 60, 2, 2, 1);
